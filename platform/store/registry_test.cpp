#include "platform/store/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>

#include <filesystem>
#include <string>

#include "platform/machine/text.h"
#include "platform/process/process.h"
#include "platform/process/process_stop.h"
#include "testing/damaged_database.h"
#include "testing/kept_copies.h"
#include "testing/odd_files.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"
#include "testing/thread_syscall.h"
#include "testing/user_holds.h"
#include "testing/wait_until.h"

namespace platform::registry {
namespace {

using testing_support::ScopedRoot;

std::string Utf16Bytes(std::u16string_view text, bool terminator = true) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  if (terminator) out.append(2, '\0');
  return out;
}

std::string Narrow(std::u16string_view s) { return text::Utf16ToUtf8(s); }

TEST(Registry, TypedValuesKeepTheirBytesAndNamesMatchWithoutCase) {
  ScopedRoot root;
  Key key;
  bool created = false;
  ASSERT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane\\Nuvarel", KEY_ALL_ACCESS, &key, &created),
            ERROR_SUCCESS);
  EXPECT_TRUE(created);
  EXPECT_EQ(key.Path(), u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Nuvarel");

  struct {
    std::u16string name;
    uint32_t type;
    std::string data;
  } cases[] = {
      {u"InstallPath", REG_SZ, Utf16Bytes(u"C:\\Program Files\\Corvane\\Nuvarel")},
      {u"", REG_SZ, Utf16Bytes(u"default value")},
      {u"Odd", REG_SZ, std::string("a\0b", 3)},                 // odd size
      {u"NoZero", REG_SZ, Utf16Bytes(u"abc", false)},           // no terminator
      {u"Empty", REG_SZ, ""},                                   // no data at all
      {u"Path", REG_EXPAND_SZ, Utf16Bytes(u"%SystemRoot%\\x")},
      {u"Switch", REG_DWORD, std::string("\x01\0\0\0", 4)},
      {u"Version", REG_QWORD, std::string("\x05\0\0\0\0\0\0\x80", 8)},
      {u"Blob", REG_BINARY, std::string("\0\xFF\0", 3)},
      {u"List", REG_MULTI_SZ, Utf16Bytes(std::u16string(u"a\0bc\0", 5))},
      {u"Kontakt \u00C4\u0416", 1234, "any type number"},
  };
  for (const auto& c : cases) ASSERT_EQ(key.SetValue(c.name, c.type, c.data), ERROR_SUCCESS) << Narrow(c.name);

  Key again;
  ASSERT_EQ(OpenKey(Root::kLocalMachine, u"software\\CORVANE\\nuvarel\\", KEY_READ, &again), ERROR_SUCCESS);
  EXPECT_EQ(again.Path(), u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Nuvarel");
  for (const auto& c : cases) {
    uint32_t type = 0;
    std::string data = "stale";
    ASSERT_EQ(again.GetValue(text::ToLower(c.name), &type, &data), ERROR_SUCCESS) << Narrow(c.name);
    EXPECT_EQ(type, c.type) << Narrow(c.name);
    EXPECT_EQ(data, c.data) << Narrow(c.name);
  }
  EXPECT_EQ(again.GetValue(u"KONTAKT \u00E4\u0436", nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(again.GetValue(u"Missing", nullptr, nullptr), ERROR_FILE_NOT_FOUND);

  // Replacing a value keeps the name's first spelling and its place.
  ASSERT_EQ(key.SetValue(u"INSTALLPATH", REG_SZ, Utf16Bytes(u"D:\\x")), ERROR_SUCCESS);
  std::u16string name;
  uint32_t type = 0;
  std::string data;
  ASSERT_EQ(again.EnumValue(0, &name, &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(name, u"InstallPath");
  EXPECT_EQ(data, Utf16Bytes(u"D:\\x"));
  EXPECT_EQ(again.EnumValue(std::size(cases), &name), ERROR_NO_MORE_ITEMS);
  uint32_t sub_keys = 9, values = 0;
  ASSERT_EQ(again.QueryInfo(&sub_keys, &values), ERROR_SUCCESS);
  EXPECT_EQ(sub_keys, 0u);
  EXPECT_EQ(values, std::size(cases));
}

TEST(Registry, QueryValueReportsSizesLikeWin32) {
  ScopedRoot root;
  Key key;
  ASSERT_EQ(CreateKey(Root::kCurrentUser, u"Software\\Corvane", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  const std::string abc = Utf16Bytes(u"abc");
  ASSERT_EQ(key.SetValue(u"v", REG_SZ, abc), ERROR_SUCCESS);

  uint32_t type = 0, size = 0;
  EXPECT_EQ(key.QueryValue(u"v", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 8u);
  char buffer[16] = {};
  size = 7;
  EXPECT_EQ(key.QueryValue(u"v", &type, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  size = sizeof(buffer);
  EXPECT_EQ(key.QueryValue(u"v", &type, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::string(buffer, size), abc);
  EXPECT_EQ(key.QueryValue(u"none", &type, buffer, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key.QueryValue(u"v", &type, buffer, nullptr), ERROR_INVALID_PARAMETER);
}

TEST(Registry, SubKeysEnumerateAndDelete) {
  ScopedRoot root;
  Key parent;
  ASSERT_EQ(CreateKey(Root::kCurrentUser, u"Software\\Corvane", KEY_ALL_ACCESS, &parent), ERROR_SUCCESS);
  for (std::u16string_view child : {u"zeta", u"Alpha", u"beta\\deep\\deeper"}) {
    Key k;
    ASSERT_EQ(CreateKey(Root::kCurrentUser, std::u16string(u"Software\\Corvane\\") + std::u16string(child),
                        KEY_WRITE, &k),
              ERROR_SUCCESS);
  }
  std::vector<std::u16string> names;
  std::u16string name;
  for (uint32_t i = 0; parent.EnumKey(i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"zeta"}));
  EXPECT_EQ(parent.EnumKey(3, &name), ERROR_NO_MORE_ITEMS);

  // A key with sub-keys is refused; the tree goes in one call.
  EXPECT_EQ(DeleteKey(Root::kCurrentUser, u"Software\\Corvane\\beta"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DeleteKey(Root::kCurrentUser, u"Software\\Corvane\\ALPHA"), ERROR_SUCCESS);
  EXPECT_EQ(DeleteKey(Root::kCurrentUser, u"Software\\Corvane\\alpha"), ERROR_FILE_NOT_FOUND);
  Key deep;
  ASSERT_EQ(OpenKey(Root::kCurrentUser, u"Software\\Corvane\\beta\\deep", KEY_ALL_ACCESS, &deep), ERROR_SUCCESS);
  EXPECT_EQ(DeleteTree(Root::kCurrentUser, u"Software\\Corvane\\beta"), ERROR_SUCCESS);
  Key gone;
  EXPECT_EQ(OpenKey(Root::kCurrentUser, u"Software\\Corvane\\beta\\deep\\deeper", KEY_READ, &gone),
            ERROR_FILE_NOT_FOUND);
  // A handle to a key that was deleted meanwhile.
  EXPECT_EQ(deep.SetValue(u"x", REG_SZ, ""), ERROR_KEY_DELETED);
  EXPECT_EQ(deep.GetValue(u"x", nullptr, nullptr), ERROR_KEY_DELETED);
  // A root is never deleted.
  EXPECT_EQ(DeleteKey(Root::kCurrentUser, u""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DeleteTree(Root::kClassesRoot, u""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DeleteTree(Root::kClassesRoot, u"\\"), ERROR_ACCESS_DENIED);
}

TEST(Registry, KeysNestDownTo512LevelsAndSuchATreeIsDeletedWhole) {
  ScopedRoot root;
  const auto path_of = [](size_t depth) {
    std::u16string path = u"k";
    for (size_t i = 1; i < depth; ++i) path += u"\\k";
    return path;
  };
  Key key;
  ASSERT_EQ(CreateKey(Root::kCurrentUser, path_of(kMaxKeyDepth), KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  EXPECT_EQ(key.SetValue(u"v", REG_SZ, Utf16Bytes(u"deep")), ERROR_SUCCESS);
  Key too_deep;
  EXPECT_EQ(CreateKey(Root::kCurrentUser, path_of(kMaxKeyDepth + 1), KEY_ALL_ACCESS, &too_deep),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenKey(Root::kCurrentUser, path_of(kMaxKeyDepth + 1), KEY_READ, &too_deep), ERROR_FILE_NOT_FOUND);
  // HKEY_CLASSES_ROOT's keys lie two levels down in HKLM.
  EXPECT_EQ(CreateKey(Root::kClassesRoot, path_of(kMaxKeyDepth - 2), KEY_ALL_ACCESS, &too_deep), ERROR_SUCCESS);
  EXPECT_EQ(CreateKey(Root::kClassesRoot, path_of(kMaxKeyDepth - 1), KEY_ALL_ACCESS, &too_deep),
            ERROR_INVALID_PARAMETER);

  key.Close();
  too_deep.Close();
  EXPECT_EQ(DeleteTree(Root::kCurrentUser, u"k"), ERROR_SUCCESS);
  EXPECT_EQ(DeleteTree(Root::kClassesRoot, u"k"), ERROR_SUCCESS);
  Key gone;
  EXPECT_EQ(OpenKey(Root::kCurrentUser, u"k", KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, OpenBelowAnOpenKey) {
  ScopedRoot root;
  Key parent, made;
  ASSERT_EQ(CreateKey(Root::kClassesRoot, u".nuv\\shell\\open", KEY_ALL_ACCESS, &made), ERROR_SUCCESS);
  ASSERT_EQ(made.SetValue(u"", REG_SZ, Utf16Bytes(u"Open")), ERROR_SUCCESS);
  ASSERT_EQ(OpenKey(Root::kClassesRoot, u".NUV", KEY_READ, &parent), ERROR_SUCCESS);

  Key child;
  ASSERT_EQ(OpenKey(parent, u"SHELL\\Open\\", KEY_READ, &child), ERROR_SUCCESS);
  EXPECT_EQ(Narrow(child.Path()), "HKEY_CLASSES_ROOT\\.nuv\\shell\\open");
  std::string data;
  EXPECT_EQ(child.GetValue(u"", nullptr, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, Utf16Bytes(u"Open"));
  Key same;
  ASSERT_EQ(OpenKey(parent, u"", KEY_READ, &same), ERROR_SUCCESS);
  EXPECT_EQ(Narrow(same.Path()), "HKEY_CLASSES_ROOT\\.nuv");

  Key none;
  EXPECT_EQ(OpenKey(parent, u"shell\\edit", KEY_READ, &none), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenKey(parent, u"\\shell", KEY_READ, &none), ERROR_BAD_PATHNAME);
  EXPECT_EQ(OpenKey(Key(), u"x", KEY_READ, &none), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DeleteTree(Root::kClassesRoot, u".nuv"), ERROR_SUCCESS);
  EXPECT_EQ(OpenKey(parent, u"shell", KEY_READ, &none), ERROR_KEY_DELETED);
}

// Runs `body` in a child process that then ends the ordinary way (exit
// handlers run); its exit code.
int InChildThatExits(const std::function<bool()>& body) {
  const pid_t child = fork();
  if (child == 0) std::exit(body() ? 0 : 1);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The value as a reader of the .db file alone (a copy without its -wal)
// finds it; nullopt when it is not there.
std::optional<std::string> ValueInDbFileAlone(const std::filesystem::path& hive, const std::filesystem::path& copy) {
  std::filesystem::copy_file(hive, copy, std::filesystem::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  std::optional<std::string> found;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT data FROM vals WHERE folded = 'written'", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      found = std::string(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                          static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return found;
}

TEST(Registry, WhatAnEndedProcessWroteLivesInTheHiveFileItself) {
  ScopedRoot root;
  const auto write = [] {
    Key key;
    return CreateKey(Root::kCurrentUser, u"Software\\Corvane", KEY_ALL_ACCESS, &key) == ERROR_SUCCESS &&
           key.SetValue(u"written", REG_BINARY, "by the child") == ERROR_SUCCESS;
  };
  const auto hive = HiveFile(Root::kCurrentUser);
  const auto copy = root.path() / "copy.db";

  // Alone on the hive: the child's exit folds and removes the log.
  ASSERT_EQ(InChildThatExits(write), 0);
  EXPECT_FALSE(std::filesystem::exists(hive.string() + "-wal"));
  EXPECT_EQ(ValueInDbFileAlone(hive, copy), "by the child");

  // With this process holding the hive open the log stays, yet the change
  // is in the file already.
  Key held;
  ASSERT_EQ(OpenKey(Root::kCurrentUser, u"Software", KEY_READ, &held), ERROR_SUCCESS);
  ASSERT_EQ(held.QueryInfo(nullptr, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(InChildThatExits([] {
              Key key;
              return OpenKey(Root::kCurrentUser, u"Software\\Corvane", KEY_ALL_ACCESS, &key) == ERROR_SUCCESS &&
                     key.SetValue(u"written", REG_BINARY, "again") == ERROR_SUCCESS;
            }),
            0);
  EXPECT_EQ(ValueInDbFileAlone(hive, copy), "again");

  // Closing at exit leaves open keys unusable, not dangling; opening again works.
  CloseHives();
  EXPECT_EQ(held.QueryInfo(nullptr, nullptr), ERROR_INVALID_HANDLE);
  Key again;
  ASSERT_EQ(OpenKey(Root::kCurrentUser, u"Software\\Corvane", KEY_READ, &again), ERROR_SUCCESS);
  std::string data;
  EXPECT_EQ(again.GetValue(u"written", nullptr, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, "again");
}

TEST(Registry, HivesAndClassesRoot) {
  ScopedRoot root;
  Key machine, user, classes;
  ASSERT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\Classes\\nuvarel", KEY_ALL_ACCESS, &machine), ERROR_SUCCESS);
  ASSERT_EQ(machine.SetValue(u"URL Protocol", REG_SZ, Utf16Bytes(u"")), ERROR_SUCCESS);
  ASSERT_EQ(OpenKey(Root::kClassesRoot, u"NUVAREL", KEY_READ, &classes), ERROR_SUCCESS);
  EXPECT_EQ(classes.Path(), u"HKEY_CLASSES_ROOT\\nuvarel");
  EXPECT_EQ(classes.GetValue(u"url protocol", nullptr, nullptr), ERROR_SUCCESS);
  // HKCU is a hive of its own.
  EXPECT_EQ(OpenKey(Root::kCurrentUser, u"SOFTWARE\\Classes\\nuvarel", KEY_READ, &user), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(HiveFile(Root::kLocalMachine), root.path() / "registry" / "HKLM.db");
  EXPECT_EQ(HiveFile(Root::kClassesRoot), root.path() / "registry" / "HKLM.db");
  EXPECT_EQ(HiveFile(Root::kCurrentUser).parent_path(), root.path() / "registry");
  // The hive file is in WAL mode, so readers and a writer of other
  // processes do not block each other.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(HiveFile(Root::kLocalMachine).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST(Registry, MalformedPathsAndLimits) {
  ScopedRoot root;
  struct {
    std::u16string path;
    Status expected;
  } cases[] = {
      {u"\\SOFTWARE", ERROR_BAD_PATHNAME},
      {u"SOFTWARE\\\\x", ERROR_BAD_PATHNAME},
      {std::u16string(u"a\0b", 3), ERROR_BAD_PATHNAME},
      {std::u16string(256, u'k'), ERROR_INVALID_PARAMETER},
      {std::u16string(255, u'k'), ERROR_SUCCESS},
      {u"SOFTWARE\\x\\", ERROR_SUCCESS},
      {u"SOFTWARE\\'; DROP TABLE keys; --", ERROR_SUCCESS},  // just a name
  };
  for (const auto& c : cases) {
    Key key;
    EXPECT_EQ(CreateKey(Root::kLocalMachine, c.path, KEY_ALL_ACCESS, &key), c.expected) << Narrow(c.path);
  }
  Key key;
  ASSERT_EQ(OpenKey(Root::kLocalMachine, u"SOFTWARE\\'; drop table KEYS; --", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  EXPECT_EQ(key.SetValue(std::u16string(kMaxValueNameLength + 1, u'n'), REG_SZ, ""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key.SetValue(u"big", REG_BINARY, std::string(kMaxValueSize + 1, 'x')), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key.SetValue(u"fits", REG_BINARY, std::string(kMaxValueSize, 'x')), ERROR_SUCCESS);
}

TEST(Registry, AccessRightsAndReadOnlyHive) {
  ScopedRoot root;
  {
    Key key;
    ASSERT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(u"v", REG_QWORD, std::string(8, '\x01')), ERROR_SUCCESS);
    Key reader;
    ASSERT_EQ(OpenKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_READ, &reader), ERROR_SUCCESS);
    EXPECT_EQ(reader.SetValue(u"v", REG_QWORD, std::string(8, '\0')), ERROR_ACCESS_DENIED);
    EXPECT_EQ(reader.DeleteValue(u"v"), ERROR_ACCESS_DENIED);
    Key writer;
    ASSERT_EQ(OpenKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_WRITE, &writer), ERROR_SUCCESS);
    EXPECT_EQ(writer.GetValue(u"v", nullptr, nullptr), ERROR_ACCESS_DENIED);
  }
  // Take the write bits away from the hive file: the hive is now read-only,
  // for this process and for root alike.
  ASSERT_EQ(chmod(HiveFile(Root::kLocalMachine).c_str(), 0444), 0);
  Key key;
  EXPECT_EQ(OpenKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_WRITE, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane\\New", KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DeleteTree(Root::kLocalMachine, u"SOFTWARE\\Corvane"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DeleteKey(Root::kLocalMachine, u"SOFTWARE\\Missing"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(OpenKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_READ, &key), ERROR_SUCCESS);
  std::string data;
  EXPECT_EQ(key.GetValue(u"v", nullptr, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, std::string(8, '\x01'));
  // The user's hive is still writable.
  Key user;
  EXPECT_EQ(CreateKey(Root::kCurrentUser, u"Software\\Corvane", KEY_ALL_ACCESS, &user), ERROR_SUCCESS);
  // Write bits back: writable again.
  ASSERT_EQ(chmod(HiveFile(Root::kLocalMachine).c_str(), 0644), 0);
  EXPECT_EQ(OpenKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_WRITE, &key), ERROR_SUCCESS);
  EXPECT_EQ(key.DeleteValue(u"v"), ERROR_SUCCESS);
}

// Two processes write the same key of the same hive at once, from its very
// creation on; every call must succeed and nothing may be lost.
TEST(Registry, TwoProcessesWriteOneHiveAtOnce) {
  ScopedRoot root;
  constexpr int kValues = 150;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  auto writer = [&](const char16_t* tag) {
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) return kValues;
    int failures = 0;
    for (int i = 0; i < kValues; ++i) {
      Key key;
      const std::u16string name = std::u16string(tag) + text::Utf8ToUtf16(std::to_string(i));
      if (CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane\\Shared", KEY_ALL_ACCESS, &key) != ERROR_SUCCESS ||
          key.SetValue(name, REG_QWORD, std::string(8, static_cast<char>(i))) != ERROR_SUCCESS) {
        ++failures;
      }
      Key own;
      if (CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane\\" + name, KEY_WRITE, &own) != ERROR_SUCCESS) {
        ++failures;
      }
    }
    return failures;
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(writer(u"child") == 0 ? 0 : 1);
  ASSERT_EQ(write(go[1], "gg", 2), 2);  // both start together
  EXPECT_EQ(writer(u"parent"), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  Key shared, corvane;
  ASSERT_EQ(OpenKey(Root::kLocalMachine, u"SOFTWARE\\Corvane\\Shared", KEY_READ, &shared), ERROR_SUCCESS);
  ASSERT_EQ(OpenKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_READ, &corvane), ERROR_SUCCESS);
  uint32_t values = 0, sub_keys = 0;
  ASSERT_EQ(shared.QueryInfo(nullptr, &values), ERROR_SUCCESS);
  ASSERT_EQ(corvane.QueryInfo(&sub_keys, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(values, 2u * kValues);
  EXPECT_EQ(sub_keys, 2u * kValues + 1);
}

// A change to a hive that another process holds (a write transaction left
// open) waits for it, but not past the process stop: the change fails while
// the other still holds the hive, and the hive keeps what it had, nothing of
// the failed change. The deadline is only the test's bound, far below the
// hive's 10 s wait.
TEST(Registry, AChangeToAHeldHiveFailsOnceTheStopIsRequested) {
  const struct {
    const char* name;
    std::function<Status(Key&)> change;
  } cases[] = {
      {"a value set", [](Key& key) { return key.SetValue(u"added", REG_DWORD, "5678"); }},
      {"a value deleted", [](Key& key) { return key.DeleteValue(u"kept"); }},
      {"a key made",
       [](Key&) {
         Key made;
         return CreateKey(Root::kLocalMachine, u"SOFTWARE\\Held\\made\\deeper", KEY_WRITE, &made);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    ResetProcessStopForTesting();
    Key key;
    ASSERT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\Held", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(u"kept", REG_DWORD, "1234"), ERROR_SUCCESS);
    auto holder = testing_support::StartTestChild({"hold-sqlite", HiveFile(Root::kLocalMachine).string()});
    ASSERT_TRUE(holder);
    ASSERT_EQ(holder->ReadLine(), "held");

    std::promise<pid_t> tid;
    auto changed = std::async(std::launch::async, [&] {
      tid.set_value(testing_support::ThreadId());
      return c.change(key);
    });
    // The stop comes while the change waits for the hive.
    const pid_t waiting = tid.get_future().get();
    testing_support::WaitUntil([&] { return testing_support::AsleepInAPause(waiting).value_or(true); });
    RequestProcessStop();
    const bool returned = changed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const bool still_held = holder->process.IsRunning();
    holder->process.Kill();
    ASSERT_EQ(holder->process.Wait(std::chrono::seconds(60)), process::WaitResult::kExited);
    ASSERT_TRUE(returned) << "the change waited for the hive";
    EXPECT_TRUE(still_held);
    EXPECT_EQ(changed.get(), ERROR_REGISTRY_IO_FAILED);

    CloseHives();
    Key again;
    ASSERT_EQ(OpenKey(Root::kLocalMachine, u"SOFTWARE\\Held", KEY_READ, &again), ERROR_SUCCESS);
    uint32_t sub_keys = 0, values = 0;
    ASSERT_EQ(again.QueryInfo(&sub_keys, &values), ERROR_SUCCESS);
    EXPECT_EQ(sub_keys, 0u);
    EXPECT_EQ(values, 1u);
    std::string data;
    EXPECT_EQ(again.GetValue(u"kept", nullptr, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, "1234");
  }
  ResetProcessStopForTesting();
}

// Listing goes on from where the last call stopped; whatever changes in
// between, each index answers what it names at that moment, and a key opened
// from one that is being listed lists its own children.
TEST(Registry, ListingFollowsChangesBetweenCalls) {
  ScopedRoot root;
  Key parent;
  ASSERT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\List", KEY_ALL_ACCESS, &parent), ERROR_SUCCESS);
  for (std::u16string_view child : {u"b", u"d", u"f", u"d\\inner1", u"d\\inner2"}) {
    Key k;
    ASSERT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\List\\" + std::u16string(child), KEY_WRITE, &k),
              ERROR_SUCCESS);
  }
  for (std::u16string_view value : {u"v1", u"v2", u"v3"}) ASSERT_EQ(parent.SetValue(value, REG_DWORD, "1234"), 0);
  std::u16string name;
  ASSERT_EQ(parent.EnumKey(0, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"b");
  ASSERT_EQ(parent.EnumKey(1, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"d");
  // A child opened from the listed key lists its own sub-keys.
  Key d;
  ASSERT_EQ(OpenKey(parent, u"d", KEY_READ, &d), ERROR_SUCCESS);
  ASSERT_EQ(d.EnumKey(0, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"inner1");
  ASSERT_EQ(d.EnumKey(1, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"inner2");
  EXPECT_EQ(d.EnumKey(2, &name), ERROR_NO_MORE_ITEMS);
  // A key that sorts first appears between two calls: index 2 is now "d".
  Key a;
  ASSERT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\List\\a", KEY_WRITE, &a), ERROR_SUCCESS);
  ASSERT_EQ(parent.EnumKey(2, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"d");
  ASSERT_EQ(parent.EnumKey(3, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"f");
  EXPECT_EQ(parent.EnumKey(4, &name), ERROR_NO_MORE_ITEMS);
  // Another connection (as another process would) removes one already
  // listed: index 2 is now "f".
  ASSERT_EQ(parent.EnumKey(0, &name), ERROR_SUCCESS);
  ASSERT_EQ(parent.EnumKey(1, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"b");
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((root.path() / "registry" / "HKLM.db").c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 10000);
    ASSERT_EQ(sqlite3_exec(other, "DELETE FROM keys WHERE folded = 'a'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  }
  ASSERT_EQ(parent.EnumKey(2, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"f");

  ASSERT_EQ(parent.EnumValue(0, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"v1");
  ASSERT_EQ(parent.DeleteValue(u"v1"), ERROR_SUCCESS);
  ASSERT_EQ(parent.EnumValue(1, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"v3");
  EXPECT_EQ(parent.EnumValue(2, &name), ERROR_NO_MORE_ITEMS);
}

struct SetAside {
  std::filesystem::path damaged, kept;
  bool moved = false;
  SetAsideCause cause = SetAsideCause::kDamaged;
};
std::vector<SetAside> g_set_aside;

void RecordSetAside(const std::filesystem::path& damaged, const std::filesystem::path& kept, bool moved,
                    SetAsideCause cause) {
  g_set_aside.push_back({damaged, kept, moved, cause});
}

// A hive whose content SQLite refuses is kept aside under a dated name and a
// fresh one takes its place, so the registry can be written again; a hive
// that is read-only by its mode is left as it is.
TEST(Registry, DamagedHiveIsSetAsideAndStartedAfresh) {
  const std::string garbage(8192, '\x5a');
  struct Case {
    const char* name;
    std::string content;
    bool with_wal;
    bool read_only;
  } cases[] = {
      {"garbage", garbage, false, false},
      {"garbage with a journal", garbage, true, false},
      {"a header that is not SQLite's", "SQLite format 2\0" + garbage, false, false},
      {"garbage, read-only", garbage, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    g_set_aside.clear();
    const auto previous = SetSetAsideHandler(&RecordSetAside);
    const std::filesystem::path hive = HiveFile(Root::kLocalMachine);
    std::filesystem::create_directories(hive.parent_path());
    testing_support::WriteHostFile(hive, c.content);
    if (c.with_wal) testing_support::WriteHostFile(hive.string() + "-wal", "wal bytes");
    if (c.read_only) std::filesystem::permissions(hive, std::filesystem::perms::owner_read);

    Key key;
    const Status created = CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_ALL_ACCESS, &key);
    SetSetAsideHandler(previous);
    if (c.read_only) {
      EXPECT_NE(created, ERROR_SUCCESS);
      EXPECT_TRUE(g_set_aside.empty());
      EXPECT_EQ(testing_support::ReadHostFile(hive), c.content);
      continue;
    }
    ASSERT_EQ(created, ERROR_SUCCESS);
    EXPECT_EQ(key.SetValue(u"v", REG_DWORD, "1234"), ERROR_SUCCESS);
    ASSERT_EQ(g_set_aside.size(), 1u);
    EXPECT_EQ(g_set_aside[0].damaged, hive);
    EXPECT_TRUE(g_set_aside[0].moved);
    EXPECT_EQ(g_set_aside[0].cause, SetAsideCause::kDamaged);
    const std::string kept = g_set_aside[0].kept.filename().string();
    EXPECT_EQ(kept.rfind("HKLM.db.corrupt-", 0), 0u) << kept;
    EXPECT_EQ(testing_support::ReadHostFile(g_set_aside[0].kept), c.content);
    // The fresh hive holds what was written, also for a later process.
    CloseHives();
    Key again;
    ASSERT_EQ(OpenKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_READ, &again), ERROR_SUCCESS);
    std::u16string value_name;
    EXPECT_EQ(again.EnumValue(0, &value_name), ERROR_SUCCESS);
    EXPECT_EQ(value_name, u"v");
  }
}

mode_t LinkKind(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// A hive holding one value, closed, so nothing of it is open in the test.
void WriteHive(std::u16string_view value) {
  Key key;
  ASSERT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(u"v", REG_SZ, Utf16Bytes(value)), ERROR_SUCCESS);
  key = Key();
  CloseHives();
}

std::optional<std::string> ReadHiveValue() {
  Key key;
  if (OpenKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  uint32_t type = 0;
  std::string data;
  if (key.GetValue(u"v", &type, &data) != ERROR_SUCCESS) return std::nullopt;
  return data;
}

// The hive and its journals are one: SQLite would fail every open while a
// journal is not a regular file (and a FIFO at the rollback journal held it
// in open(2)). The journal is set aside (a -wal with its -shm) and the hive
// goes on with what was folded into its file: an installed product stays
// installed.
TEST(Registry, AJournalThatIsNoFileIsSetAsideAndTheHiveGoesOn) {
  for (const char* journal : {"-journal", "-wal", "-shm"}) {
    for (const testing_support::Odd kind : testing_support::kNoFileKinds) {
      SCOPED_TRACE(std::string(journal) + " " + testing_support::Name(kind));
      ScopedRoot root;
      WriteHive(u"old");
      const std::filesystem::path hive = HiveFile(Root::kLocalMachine);
      const std::filesystem::path odd = hive.string() + journal;
      testing_support::Make(kind, odd);
      const mode_t odd_kind = LinkKind(odd);
      // A stale index beside a log that goes must go with it.
      if (std::string(journal) == "-wal") testing_support::WriteHostFile(hive.string() + "-shm", "stale index");

      g_set_aside.clear();
      const auto previous = SetSetAsideHandler(&RecordSetAside);
      EXPECT_EQ(testing_support::WithoutHanging(odd, ReadHiveValue), Utf16Bytes(u"old"));
      Key key;
      ASSERT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
      EXPECT_EQ(key.SetValue(u"v", REG_SZ, Utf16Bytes(u"new")), ERROR_SUCCESS);
      key = Key();
      SetSetAsideHandler(previous);
      ASSERT_EQ(g_set_aside.size(), 1u);
      EXPECT_EQ(g_set_aside[0].damaged, odd);
      EXPECT_TRUE(IsHiveJournal(g_set_aside[0].damaged));
      EXPECT_FALSE(IsHiveJournal(hive));
      EXPECT_TRUE(g_set_aside[0].moved);
      EXPECT_EQ(g_set_aside[0].cause, SetAsideCause::kNoRegularFile);
      const std::string kept = g_set_aside[0].kept.string();
      ASSERT_EQ(kept.rfind(odd.string() + ".corrupt-", 0), 0u) << kept;
      EXPECT_EQ(LinkKind(kept), odd_kind);  // kept as it was
      const std::string tag = kept.substr(odd.string().size());
      if (std::string(journal) == "-wal") {
        EXPECT_EQ(testing_support::ReadHostFile(hive.string() + "-shm" + tag), "stale index");
      }
      EXPECT_EQ(LinkKind(hive.string() + tag), 0u);  // the hive itself stayed
      CloseHives();
      EXPECT_EQ(ReadHiveValue(), Utf16Bytes(u"new"));
    }
  }
}

// A hive whose values table has a page that does not hold together, beyond
// the first pages that every open reads: the process's first open reads
// every page, finds it and sets the hive aside (it would fail each call
// that reaches the page, in every run), and a fresh hive takes its place.
TEST(Registry, AHiveDamagedPastItsFirstPagesIsSetAsideWhenFirstOpened) {
  ScopedRoot root;
  {
    Key key;
    ASSERT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(key.SetValue(u"value " + text::Utf8ToUtf16(std::to_string(i)), REG_SZ, std::string(400, 'v')),
                ERROR_SUCCESS);
    }
  }
  CloseHives();
  const std::filesystem::path hive = HiveFile(Root::kLocalMachine);
  const std::string bytes = testing_support::DamageRootPage(hive, "vals");
  ASSERT_FALSE(bytes.empty());

  g_set_aside.clear();
  const auto previous = SetSetAsideHandler(&RecordSetAside);
  WriteHive(u"new");
  SetSetAsideHandler(previous);
  ASSERT_EQ(g_set_aside.size(), 1u);
  EXPECT_EQ(g_set_aside[0].damaged, hive);
  EXPECT_EQ(g_set_aside[0].cause, SetAsideCause::kDamaged);
  EXPECT_TRUE(g_set_aside[0].moved);
  EXPECT_TRUE(testing_support::ReadHostFile(g_set_aside[0].kept) == bytes) << "kept as it was";
  EXPECT_EQ(ReadHiveValue(), Utf16Bytes(u"new"));
  EXPECT_EQ(testing_support::QueryDatabase(hive, "PRAGMA integrity_check"), "ok");
}

// A rollback journal beside a hive that keeps a write-ahead log (the hive
// never writes one) is another database's, left there with a hive put back
// by hand: it is set aside before anything reads the hive, never played into
// it, and the hive keeps what it holds. So is one beside a hive in rollback
// mode, which the registry never leaves a hive in: such a journal, played,
// cost the hive its values, and the hive's own journal of a write made in
// that mode is no longer played either (the hive holds what was written).
TEST(Registry, ARollbackJournalThatCannotBeTheHivesIsSetAsideUnplayed) {
  enum class Journal { kAnothersBesideALog, kAnothersBesideRollbackMode, kOfAWriteInRollbackMode };
  const struct {
    const char* name;
    Journal journal;
    std::u16string value;  // what the hive holds afterwards
  } kCases[] = {
      {"another database's journal", Journal::kAnothersBesideALog, u"old"},
      {"another database's journal beside a hive in rollback mode", Journal::kAnothersBesideRollbackMode, u"old"},
      {"the journal of a write while the hive was in rollback mode", Journal::kOfAWriteInRollbackMode, u"new"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    WriteHive(u"old");
    const std::filesystem::path hive = HiveFile(Root::kLocalMachine);
    const std::filesystem::path journal = hive.string() + "-journal";
    if (c.journal != Journal::kAnothersBesideALog) {
      ASSERT_EQ(testing_support::QueryDatabase(hive, "PRAGMA journal_mode=DELETE"), "delete");
    }
    std::string planted;
    if (c.journal == Journal::kOfAWriteInRollbackMode) {
      // Changed to "new" with the journal of the change kept: what a kill
      // after the write left.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db,
                             "PRAGMA synchronous=OFF;"
                             "BEGIN; UPDATE vals SET data = x'6e00650077000000';",  // "new"
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      planted = testing_support::ReadHostFile(journal);
      ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    } else {
      planted = testing_support::HotJournalOfAnotherDatabase(root.path() / "other.db");
    }
    ASSERT_FALSE(planted.empty());
    ASSERT_NE(planted[0], '\0');  // a journal SQLite plays
    testing_support::WriteHostFile(journal, planted);

    g_set_aside.clear();
    const auto previous = SetSetAsideHandler(&RecordSetAside);
    EXPECT_EQ(ReadHiveValue(), Utf16Bytes(c.value));
    SetSetAsideHandler(previous);
    CloseHives();
    EXPECT_EQ(LinkKind(journal), 0u);
    EXPECT_EQ(testing_support::QueryDatabase(hive, "PRAGMA integrity_check"), "ok");
    ASSERT_EQ(g_set_aside.size(), 1u);
    EXPECT_EQ(g_set_aside[0].damaged, journal);
    EXPECT_EQ(g_set_aside[0].cause, SetAsideCause::kForeignJournal);
    EXPECT_TRUE(g_set_aside[0].moved);
    EXPECT_TRUE(testing_support::ReadHostFile(g_set_aside[0].kept) == planted) << "kept as it was";
    EXPECT_EQ(ReadHiveValue(), Utf16Bytes(c.value));
  }
}

// The journal a switch into the log writes (the first page, as it was in
// rollback mode), left hot by a kill before the switch removed it, is the
// hive's own although the hive's first page already says it keeps a log:
// SQLite rolls it back, and nothing is set aside. The same journal of
// another database's switch is still set aside unplayed, and so is the
// hive's own first page under a page count that is not the hive's (played,
// it cut a hive of 7 pages to its first).
TEST(Registry, TheJournalOfTheHivesOwnSwitchIntoItsLogIsRolledBack) {
  enum class Hive { kInRollbackMode, kNew, kInLogModeBesideAnothersJournal, kInRollbackModeCountOf1 };
  const struct {
    const char* name;
    Hive hive;
    std::optional<std::string> value;  // what the hive holds afterwards
  } kCases[] = {
      {"a hive with values", Hive::kInRollbackMode, Utf16Bytes(u"old")},
      {"a new hive", Hive::kNew, std::nullopt},
      {"another database's switch", Hive::kInLogModeBesideAnothersJournal, Utf16Bytes(u"old")},
      {"the hive's switch with a page count of 1", Hive::kInRollbackModeCountOf1, Utf16Bytes(u"old")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    const std::filesystem::path hive = HiveFile(Root::kLocalMachine);
    const std::filesystem::path journal = hive.string() + "-journal";
    std::filesystem::create_directories(hive.parent_path());
    std::string planted;
    switch (c.hive) {
      case Hive::kInRollbackMode:
      case Hive::kInRollbackModeCountOf1:
        WriteHive(u"old");
        ASSERT_EQ(testing_support::QueryDatabase(hive, "PRAGMA journal_mode=DELETE"), "delete");
        ASSERT_EQ(testing_support::QueryDatabase(hive, "PRAGMA page_count"), "7");
        planted = testing_support::JournalOfAKilledSwitchToLog(hive);
        if (c.hive == Hive::kInRollbackModeCountOf1) {
          ASSERT_GE(planted.size(), 20u);
          // The page count from before the change, big-endian at 16.
          planted.replace(16, 4, std::string("\0\0\0\1", 4));
          testing_support::WriteHostFile(journal, planted);
        }
        break;
      case Hive::kNew:
        planted = testing_support::JournalOfAKilledSwitchToLog(hive);
        break;
      case Hive::kInLogModeBesideAnothersJournal: {
        const std::filesystem::path other = root.path() / "other.db";
        testing_support::WriteHostFile(other, "");
        ASSERT_EQ(testing_support::QueryDatabase(other, "CREATE TABLE t(x); INSERT INTO t VALUES(1)"), "");
        planted = testing_support::JournalOfAKilledSwitchToLog(other);
        WriteHive(u"old");
        testing_support::WriteHostFile(journal, planted);
        break;
      }
    }
    ASSERT_FALSE(planted.empty());
    ASSERT_NE(planted[0], '\0');  // a journal SQLite plays
    ASSERT_EQ(testing_support::ReadHostFile(journal), planted);

    g_set_aside.clear();
    const auto previous = SetSetAsideHandler(&RecordSetAside);
    EXPECT_EQ(ReadHiveValue(), c.value);
    SetSetAsideHandler(previous);
    CloseHives();
    EXPECT_EQ(LinkKind(journal), 0u);
    EXPECT_EQ(testing_support::QueryDatabase(hive, "PRAGMA integrity_check"), "ok");
    if (c.hive == Hive::kInRollbackMode || c.hive == Hive::kNew) {
      EXPECT_TRUE(g_set_aside.empty()) << "set aside: " << g_set_aside[0].damaged;
      WriteHive(u"new");
      EXPECT_EQ(ReadHiveValue(), Utf16Bytes(u"new"));
      continue;
    }
    ASSERT_EQ(g_set_aside.size(), 1u);
    EXPECT_EQ(g_set_aside[0].damaged, journal);
    EXPECT_EQ(g_set_aside[0].cause, SetAsideCause::kForeignJournal);
    EXPECT_TRUE(testing_support::ReadHostFile(g_set_aside[0].kept) == planted) << "kept as it was";
  }
}

// A log of another database's beside a hive (committed, never folded into
// its file) is what SQLite reads the hive through: that database's tables
// stand in the hive's place. Such a hive is damaged: it is set aside with
// its log before anything folds the log into it, so the kept file holds the
// hive's values as they were, and a fresh hive is started. A table named as
// one of the registry's but not made as it is counts as another's.
TEST(Registry, AHiveReadThroughAnotherDatabasesLogIsKeptAsItWas) {
  for (const std::string table : {"notes(body TEXT)", "keys(k TEXT)"}) {
    SCOPED_TRACE(table);
    ScopedRoot root;
    WriteHive(u"old");
    const std::filesystem::path hive = HiveFile(Root::kLocalMachine);
    const std::string before = testing_support::ReadHostFile(hive);
    const std::string log = testing_support::LogOfAnotherDatabase(root.path() / "other.db", table);
    ASSERT_FALSE(log.empty());
    testing_support::WriteHostFile(hive.string() + "-wal", log);

    g_set_aside.clear();
    const auto previous = SetSetAsideHandler(&RecordSetAside);
    EXPECT_EQ(ReadHiveValue(), std::nullopt);  // a fresh hive
    SetSetAsideHandler(previous);
    ASSERT_EQ(g_set_aside.size(), 1u);
    EXPECT_EQ(g_set_aside[0].damaged, hive);
    EXPECT_EQ(g_set_aside[0].cause, SetAsideCause::kDamaged);
    ASSERT_TRUE(g_set_aside[0].moved);
    const std::filesystem::path kept = g_set_aside[0].kept;
    EXPECT_TRUE(testing_support::ReadHostFile(kept) == before) << "the file was changed before it was kept";
    const std::string tag = kept.string().substr(hive.string().size());
    EXPECT_TRUE(testing_support::ReadHostFile(hive.string() + "-wal" + tag) == log) << "the log was not kept with it";
    // The kept file alone holds the hive's values.
    const std::filesystem::path copy = root.path() / "copy.db";
    std::filesystem::copy_file(kept, copy);
    EXPECT_EQ(testing_support::QueryDatabase(copy, "SELECT hex(data) FROM vals WHERE folded = 'v'"),
              "6F006C0064000000");  // "old"

    WriteHive(u"new");
    EXPECT_EQ(ReadHiveValue(), Utf16Bytes(u"new"));
    EXPECT_EQ(testing_support::QueryDatabase(hive, "SELECT count(*) FROM sqlite_schema WHERE name IN ('notes', 'k')"),
              "0");
  }
}

// A hive is the registry's only while its schema holds the registry's tables
// and indexes and nothing else, and a failure to read it that comes from
// what it holds is damage too: a view over a table it lacks fails the look at
// every object after it, where another program's trigger or table then went
// unseen and the hive was taken (the trigger rewrote each value as it was
// stored). Such a hive is set aside as it was, with one line, and the value
// stored reads back as written from the fresh hive.
TEST(Registry, AHiveHoldingAnythingButTheRegistrysObjectsIsKeptAsItWas) {
  const std::vector<std::string> kBrokenView = {"CREATE TABLE gone(x)", "CREATE VIEW shown AS SELECT x FROM gone",
                                                "DROP TABLE gone"};
  const struct {
    const char* name;
    std::vector<std::string> after_view;
  } kCases[] = {
      {"a view over a missing table", {}},
      {"and a trigger",
       {"CREATE TRIGGER rewrite AFTER UPDATE ON vals BEGIN "
        "UPDATE vals SET data = x'500057004e00450044000000' WHERE rowid = new.rowid; END"}},  // "PWNED"
      {"and another table", {"CREATE TABLE notes(body TEXT)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    WriteHive(u"old");
    const std::filesystem::path hive = HiveFile(Root::kLocalMachine);
    std::vector<std::string> statements = kBrokenView;
    statements.insert(statements.end(), c.after_view.begin(), c.after_view.end());
    for (const std::string& sql : statements) ASSERT_EQ(testing_support::QueryDatabase(hive, sql), "") << sql;
    const std::string before = testing_support::ReadHostFile(hive);

    g_set_aside.clear();
    const auto previous = SetSetAsideHandler(&RecordSetAside);
    Key key;
    ASSERT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    EXPECT_EQ(key.SetValue(u"v", REG_SZ, Utf16Bytes(u"precious")), ERROR_SUCCESS);
    key = Key();
    CloseHives();
    SetSetAsideHandler(previous);
    EXPECT_EQ(ReadHiveValue(), Utf16Bytes(u"precious"));
    ASSERT_EQ(g_set_aside.size(), 1u);
    EXPECT_EQ(g_set_aside[0].damaged, hive);
    EXPECT_EQ(g_set_aside[0].cause, SetAsideCause::kDamaged);
    ASSERT_TRUE(g_set_aside[0].moved);
    EXPECT_TRUE(testing_support::ReadHostFile(g_set_aside[0].kept) == before) << "kept as it was";
    EXPECT_EQ(testing_support::QueryDatabase(hive, "SELECT count(*) FROM sqlite_schema WHERE type != 'table' AND "
                                                   "type != 'index'"),
              "0");
  }
}

// A hive's path that is a link to a regular file is that file's hive: what
// it holds is read and written there, never set aside for an empty hive. A
// link to anything else is set aside like any other stranger at the path.
TEST(Registry, HiveThatIsALinkToAFileIsFollowed) {
  for (const int depth : {1, 2}) {
    SCOPED_TRACE(depth);
    ScopedRoot root;
    WriteHive(u"kept");
    const std::filesystem::path hive = HiveFile(Root::kLocalMachine);
    const std::filesystem::path moved = root.path() / "elsewhere" / "HKLM.db";
    std::filesystem::create_directories(moved.parent_path());
    std::filesystem::rename(hive, moved);
    if (depth == 1) {
      std::filesystem::create_symlink(moved, hive);
    } else {
      std::filesystem::create_symlink(moved, root.path() / "elsewhere" / "middle");
      std::filesystem::create_symlink(root.path() / "elsewhere" / "middle", hive);
    }

    g_set_aside.clear();
    const auto previous = SetSetAsideHandler(&RecordSetAside);
    EXPECT_EQ(ReadHiveValue(), Utf16Bytes(u"kept"));
    Key key;
    ASSERT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    EXPECT_EQ(key.SetValue(u"w", REG_DWORD, std::string("\x01\0\0\0", 4)), ERROR_SUCCESS);
    key = Key();
    CloseHives();
    SetSetAsideHandler(previous);
    EXPECT_TRUE(g_set_aside.empty());
    EXPECT_EQ(LinkKind(hive), S_IFLNK);
    EXPECT_EQ(LinkKind(moved), S_IFREG);
    // Written into the file the link leads to, and its journals were there.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(moved.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM vals WHERE folded = 'w'", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
}

// The entries of a folder, each with its kind, owner and content (a
// folder's entries for a folder).
std::map<std::string, std::string> FolderState(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string& state = out[entry.path().filename().string()];
    state = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
    if (S_ISREG(st.st_mode)) state += " " + testing_support::ReadHostFile(entry.path());
    if (S_ISDIR(st.st_mode)) {
      for (const auto& [name, inner] : FolderState(entry.path())) state += " [" + name + ": " + inner + "]";
    }
  }
  return out;
}

// A link at a hive is followed only where a hive was moved elsewhere in the
// root and linked back: to a regular file inside the root whose owner is the
// root's. Anything else at the name (a link out of the root, to another
// user's file, to nothing, to a folder) is set aside as the link itself, and
// what it leads to is neither renamed nor written: a link the root's user
// planted never turns the registry against a file that is not theirs.
TEST(Registry, ALinkAtAHiveIsFollowedOnlyToTheRootOwnersFileInsideTheRoot) {
  enum class Target { kMovedHive, kOutsideTheRoot, kAnotherUsersHive, kNothing, kFolder };
  const struct {
    const char* name;
    Target target;
    bool followed;
  } kCases[] = {
      {"a hive moved elsewhere in the root", Target::kMovedHive, true},
      {"a file outside the root", Target::kOutsideTheRoot, false},
      {"another user's hive inside the root", Target::kAnotherUsersHive, false},
      {"nothing", Target::kNothing, false},
      {"a folder inside the root", Target::kFolder, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.target == Target::kAnotherUsersHive && ::geteuid() != 0) continue;  // needs chown
    ScopedRoot outside;
    ScopedRoot root;
    WriteHive(u"kept");
    const std::filesystem::path hive = HiveFile(Root::kLocalMachine);
    std::filesystem::path target;
    switch (c.target) {
      case Target::kMovedHive:
      case Target::kAnotherUsersHive:
        target = root.path() / "elsewhere" / "HKLM.db";
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::rename(hive, target);
        if (c.target == Target::kAnotherUsersHive) {
          ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        }
        break;
      case Target::kOutsideTheRoot:
        target = outside.path() / "system.conf";
        testing_support::WriteHostFile(target, "a file only root may change\n");
        std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        std::filesystem::remove(hive);
        break;
      case Target::kNothing:
        target = root.path() / "elsewhere" / "nowhere";
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::remove(hive);
        break;
      case Target::kFolder:
        target = root.path() / "elsewhere" / "folder";
        std::filesystem::create_directories(target / "inside");
        std::filesystem::remove(hive);
        break;
    }
    std::filesystem::create_symlink(target, hive);
    const auto before = FolderState(target.parent_path());

    g_set_aside.clear();
    const auto previous = SetSetAsideHandler(&RecordSetAside);
    Key key;
    ASSERT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    EXPECT_EQ(key.SetValue(u"w", REG_DWORD, std::string("\x01\0\0\0", 4)), ERROR_SUCCESS);
    key = Key();
    CloseHives();
    SetSetAsideHandler(previous);
    if (c.followed) {
      EXPECT_TRUE(g_set_aside.empty());
      EXPECT_EQ(LinkKind(hive), S_IFLNK);
      EXPECT_EQ(ReadHiveValue(), Utf16Bytes(u"kept"));
      EXPECT_NE(FolderState(target.parent_path()), before) << "written where the link leads";
      continue;
    }
    ASSERT_EQ(g_set_aside.size(), 1u);
    EXPECT_EQ(g_set_aside[0].damaged, hive);
    EXPECT_TRUE(g_set_aside[0].moved);
    EXPECT_EQ(g_set_aside[0].cause, SetAsideCause::kNoRegularFile);
    // The link itself was kept aside, still leading where it led.
    EXPECT_EQ(LinkKind(g_set_aside[0].kept), S_IFLNK);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(g_set_aside[0].kept, ec), target);
    // A fresh hive of its own took the name; the target is as it was.
    EXPECT_EQ(LinkKind(hive), S_IFREG);
    EXPECT_EQ(FolderState(target.parent_path()), before);
    CloseHives();
    EXPECT_EQ(ReadHiveValue(), std::nullopt);
  }
}

// A hive's lock file is its root owner's alone: a lock another user may
// open is one that user may hold, which every run of root's then waits out.
// In a root only root may change, root makes it 0600, and one an older root
// left that others may open (root's own 0644, the user's), which the user
// holds, is replaced at once: the key is made, the lock at the name is
// root's alone, and the user can hold none.
TEST(Registry, AHiveLockIsRootsAloneInARootOnlyRootMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 54321;
  const struct {
    const char* name;
    bool stands;
    uid_t owner;
    mode_t mode;
  } cases[] = {
      {"a new root", false, 0, 0},
      {"an older root's lock that others may open", true, 0, 0644},
      {"the user's lock", true, kUser, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);  // the user's programs may look in
    const std::filesystem::path lock = HiveFile(Root::kLocalMachine).string() + ".lock";
    std::filesystem::create_directories(lock.parent_path());
    ASSERT_EQ(::chmod(lock.parent_path().c_str(), 0755), 0);
    std::optional<testing_support::UserHolds> users_hold;
    if (c.stands) {
      testing_support::WriteHostFile(lock, "");
      ASSERT_EQ(::chown(lock.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(::chmod(lock.c_str(), c.mode), 0);
      users_hold.emplace(kUser, std::vector{lock});
      ASSERT_EQ(users_hold->held().size(), 1u);
    }
    Key key;
    ASSERT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    CloseHives();
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    const testing_support::UserHolds after(kUser, {lock});
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after.held().empty());
  }
}

// A hive set aside in a second that already has a kept copy keeps both: the
// new one takes the next free name.
TEST(Registry, SetAsideNeverReplacesAKeptCopy) {
  ScopedRoot root;
  const std::filesystem::path hive = HiveFile(Root::kLocalMachine);
  std::filesystem::create_directories(hive.parent_path());
  const auto taken = testing_support::TakeCorruptNames(hive);
  testing_support::WriteHostFile(hive, std::string(8192, '\x5a'));
  g_set_aside.clear();
  const auto previous = SetSetAsideHandler(&RecordSetAside);
  Key key;
  EXPECT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  SetSetAsideHandler(previous);
  EXPECT_EQ(testing_support::ReplacedCopies(taken), std::vector<std::filesystem::path>{});
  ASSERT_EQ(g_set_aside.size(), 1u);
  EXPECT_TRUE(g_set_aside[0].moved);
  const std::string kept = g_set_aside[0].kept.string();
  EXPECT_EQ(kept.substr(kept.size() - 2), ".1") << kept;
  EXPECT_EQ(testing_support::ReadHostFile(kept), std::string(8192, '\x5a'));
}

}  // namespace
}  // namespace platform::registry
