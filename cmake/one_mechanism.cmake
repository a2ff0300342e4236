# The compiler holds each safety rule to its one mechanism: every source of
# the programs and their libraries is compiled with platform/one_mechanism.h
# forced before it, which poisons the rules' raw calls. The files that are
# a mechanism, or keep one of their own for a reason, get the define that
# lets them use its calls; each entry is "<file below the source folder>
# <define>[,<define>] <reason>". platform/one_mechanism_test.cpp fails when
# an entry names a file that no longer uses what its defines let it use.
set(NUVAREL_RULE_MECHANISMS
  "platform/files/lock_file.cpp|NUVAREL_LOCK_MECHANISM|the lock-file way: root's lock files and TryFileLock, the one lock taken without a wait"
  "platform/process/kernel.cpp|NUVAREL_LOCK_MECHANISM,NUVAREL_FOLDER_MECHANISM|the named mutexes: record locks of the open file (F_OFD_SETLK, tested with F_OFD_GETLK) on owner-only files, and the named objects' folders one name at a time with the owner and mode root keeps and takes back"
  "platform/process/ipc.cpp|NUVAREL_FOLDER_MECHANISM|the named objects' folders: one name at a time with the owner and mode root keeps for them and takes back (security::TakeBack)"
  "platform/desktop/window.cpp|NUVAREL_FOLDER_MECHANISM|the window classes' folders in the session's kernel namespace: one name, owner-only, judged through access and refused when the judgement says no"
  "platform/files/folder_maker.cpp|NUVAREL_FOLDER_MECHANISM|the one maker of folders: modes set whole, no link followed, every folder below the root judged"
  "platform/access/who_may_change.cpp|NUVAREL_JUDGEMENT_MECHANISM|the one judgement of who may change an entry, which reads the ACLs"
  "farsel_sdk/src/report/utils/files.cpp|NUVAREL_LOCK_MECHANISM|the reporting SDK depends on nothing of ours: its own bounded lock waits (a timer ends each blocking flock, and the host's stop)"
  "farsel_sdk/src/report/storage/session_lock.cpp|NUVAREL_LOCK_MECHANISM|the reporting SDK depends on nothing of ours: its session lock, taken without a wait"
  "farsel_sdk/src/report/client/machine_id.cpp|NUVAREL_LOCK_MECHANISM|the reporting SDK depends on nothing of ours: the machine id's lock, taken without a wait"
  "farsel_sdk/src/report/utils/paths.cpp|NUVAREL_FOLDER_MECHANISM|the reporting SDK depends on nothing of ours: its owner-only folders"
  "farsel_sdk/src/report/utils/who_may_change.cpp|NUVAREL_JUDGEMENT_MECHANISM|the reporting SDK depends on nothing of ours: its own copy of the judgement, with the same answers and the same table test"
)

# Forces the rules' header on every source of `target`, and gives the
# mechanisms' own files among them their defines (compiled on their own,
# outside the unity batches, so that no other source shares them).
function(nuvarel_hold_rules target)
  target_compile_options(${target} PRIVATE -include ${PROJECT_SOURCE_DIR}/platform/one_mechanism.h)
  get_target_property(sources ${target} SOURCES)
  foreach(entry ${NUVAREL_RULE_MECHANISMS})
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 file)
    list(GET fields 1 defines)
    string(REPLACE "," ";" defines "${defines}")
    foreach(src ${sources})
      get_filename_component(full ${src} ABSOLUTE)
      if(full STREQUAL "${PROJECT_SOURCE_DIR}/${file}")
        set_source_files_properties(${src} PROPERTIES COMPILE_DEFINITIONS "${defines}" SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()
