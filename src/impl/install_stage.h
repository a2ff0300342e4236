// The install stage: the downloaded component archives become an installed
// engine. Install::InstallStageImpl runs on the install thread after the
// download stage: registry before unpacking, the archive library file, each
// component's pass (archive check, unpacking into its own staging folder
// under the data folder's "Component" folder, the client's files, its setup
// program), the main version, registration, the auto-start switch and the
// OEM channel. The steps are members of the job (job_base.h); the rules
// they share with tests are here.
//
// Outside input: component names, sizes and MD5s come from the server.
// A name becomes a path only after IsValidComponentName; an archive is
// unpacked only when its MD5 matches, from the descriptor the MD5 was taken
// on (ComponentArchive); unpacking is bounded by UnpackedSizeBound (what
// the disk can take) and
// refuses entries that leave the staging folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/unique_fd.h"

// A component's archive as its check opened it, once, through the file
// layer (never a blocking open, never through a link, only a regular file):
// the MD5 and the size are taken from this descriptor and the archive is
// unpacked from it, so whatever is put at the archive's path after the
// check (a FIFO, another archive) is never read.
struct ComponentArchive {
  platform::UniqueFd fd;
  int error = 0;      // errno of the open when there is no descriptor
  uint64_t size = 0;  // of the file open, at the check
};

// A component name that may become a file and folder name: 1 to 64 of
// letters, digits, ".", "_" and "-", and neither "." nor "..".
bool IsValidComponentName(std::string_view name);

// The most bytes a component may unpack to in `staging`: the free space of
// its volume (as EnoughDiskSpace reads it: a pinned drive answers its
// pinned free space), every byte counted, holes too. A volume whose free
// space cannot be read bounds nothing; the disk's own refusal then ends the
// unpacking.
uint64_t UnpackedSizeBound(std::u16string_view staging);

// The setup program's argument vector after its own path: for each option
// in name order "--name" and then its value ("install", "install-engine"
// for the client of an engine-target run, "no-create-desktop-link",
// "no-create-service" with an empty value when auto-start is off,
// "no-create-start-menu-link").
std::vector<std::string> SetupArguments(int32_t component_type, bool engine_target, bool auto_start_market);

// Free space a step needs: `bytes` on the volume of `folder`.
struct SpaceNeed {
  std::u16string folder;
  uint64_t bytes = 0;
};
// Whether every volume has room for what the needs on it add up to. A
// volume whose free space cannot be read is not held against the run. On
// a shortage the log names the folder, its free bytes and the need.
bool EnoughDiskSpace(const std::vector<SpaceNeed>& needs);

// Tests: how many archives the install stage has hashed in this process, so
// that one remembered as checked can be seen not to be read again.
uint64_t ArchiveHashesForTesting();

// What an install-only run's archive is called: download folder \ name.7z.
std::u16string ComponentArchivePath(std::u16string_view download_folder, std::string_view name);
