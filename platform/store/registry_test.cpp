/*
 * Exercises the registry store through its public calls and checks each outcome by its Win32-style
 * status code. Every test makes a ScopedRoot before its first registry call, and the hive files
 * are then found below that root's path. Most checks write through one Key and read through
 * another, so that what is compared has passed through the store and not just one handle. Where
 * the calls alone can't show enough, the tests go to the hive as an SQLite file: they copy it,
 * change its mode bits, query or edit it over a second connection, or contend for it with another
 * process.
 */
#include "platform/store/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "platform/machine/text.h"
#include "platform/process/process.h"
#include "platform/process/process_stop.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"
#include "testing/thread_syscall.h"
#include "testing/wait_until.h"

namespace platform::registry {
namespace {

using testing_support::ScopedRoot;
using testing_support::Utf16Bytes;

// Gives UTF-8 for failure messages and comparisons, since a UTF-16 string can't be streamed into a
// gtest message as text.
std::string Narrow(std::u16string_view s) { return text::Utf16ToUtf8(s); }

// Values are written through `key` and read back through `again`, which is opened with another
// spelling of the same path, so both name matching and byte-exact storage are covered.
TEST(Registry, TypedValuesKeepTheirBytesAndNamesMatchWithoutCase) {
  ScopedRoot root;
  Key key;
  bool created = false;
  ASSERT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane\\Nuvarel", KEY_ALL_ACCESS, &key, &created),
            ERROR_SUCCESS);
  EXPECT_TRUE(created);
  EXPECT_EQ(key.Path(), u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Nuvarel");

  // The rows are used three ways: they are set in this order, read back by lower-cased name, and
  // counted. The first row must stay first for the index 0 check below, and no two names may be
  // equal without case, or the final count would fall short of the table size.
  struct {
    std::u16string name;
    uint32_t type;
    // Data with zero bytes is built with an explicit length; from the bare literal "a\0b" the
    // string would stop after "a" and the odd-size case would be lost.
    std::string data;
  } cases[] = {
      {u"InstallPath", REG_SZ, Utf16Bytes(u"C:\\Program Files\\Corvane\\Nuvarel")},
      {u"", REG_SZ, Utf16Bytes(u"default value")},
      {u"Odd", REG_SZ, std::string("a\0b", 3)},        // odd size
      {u"NoZero", REG_SZ, Utf16Bytes(u"abc", false)},  // no terminator
      {u"Empty", REG_SZ, ""},                          // no data at all
      {u"Path", REG_EXPAND_SZ, Utf16Bytes(u"%SystemRoot%\\x")},
      {u"Switch", REG_DWORD, std::string("\x01\0\0\0", 4)},
      {u"Version", REG_QWORD, std::string("\x05\0\0\0\0\0\0\x80", 8)},
      {u"Blob", REG_BINARY, std::string("\0\xFF\0", 3)},
      {u"List", REG_MULTI_SZ, Utf16Bytes(std::u16string(u"a\0bc\0", 5))},
      {u"Kontakt \u00C4\u0416", 1234, "any type number"},
  };
  for (const auto& c : cases) ASSERT_EQ(key.SetValue(c.name, c.type, c.data), ERROR_SUCCESS) << Narrow(c.name);

  // The path differs from the one created in case and by a trailing backslash, yet Path() must
  // give the spelling used at creation, without the trailing backslash.
  Key again;
  ASSERT_EQ(OpenKey(Root::kLocalMachine, u"software\\CORVANE\\nuvarel\\", KEY_READ, &again), ERROR_SUCCESS);
  EXPECT_EQ(again.Path(), u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Nuvarel");
  for (const auto& c : cases) {
    uint32_t type = 0;
    // The filler must be gone after the call, which matters for the row with no data: there the
    // result has to be an empty string, not "stale".
    std::string data = "stale";
    ASSERT_EQ(again.GetValue(text::ToLower(c.name), &type, &data), ERROR_SUCCESS) << Narrow(c.name);
    EXPECT_EQ(type, c.type) << Narrow(c.name);
    EXPECT_EQ(data, c.data) << Narrow(c.name);
  }
  // Null outputs turn the call into a test for existence. The name also swaps the case of its two
  // non-ASCII letters, so folding has to reach beyond A to Z.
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
  // With 11 rows the valid indexes are 0 to 10, so index 11 must be the end. Had the replacement
  // above added a second entry, index 11 would still answer.
  EXPECT_EQ(again.EnumValue(std::size(cases), &name), ERROR_NO_MORE_ITEMS);
  // Starts at 9 so that the expected 0 can only come from the call itself.
  uint32_t sub_keys = 9, values = 0;
  ASSERT_EQ(again.QueryInfo(&sub_keys, &values), ERROR_SUCCESS);
  EXPECT_EQ(sub_keys, 0u);
  EXPECT_EQ(values, std::size(cases));
}

// The size argument works both ways: going in it is the room in the buffer, coming out it is the
// size of the data. It therefore has to be set again before each call that passes a buffer.
TEST(Registry, QueryValueReportsSizesLikeWin32) {
  ScopedRoot root;
  Key key;
  ASSERT_EQ(CreateKey(Root::kCurrentUser, u"Software\\Corvane", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  // Three characters and the terminator are four UTF-16 units, which gives the 8 bytes expected
  // below.
  const std::string abc = Utf16Bytes(u"abc");
  ASSERT_EQ(key.SetValue(u"v", REG_SZ, abc), ERROR_SUCCESS);

  uint32_t type = 0, size = 0;
  // A null buffer asks for type and size alone, and this succeeds rather than reporting too little
  // room.
  EXPECT_EQ(key.QueryValue(u"v", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 8u);
  char buffer[16] = {};
  // One byte less than needed: the call must refuse, and still put the full 8 into `size` so that
  // a caller can allocate and try again.
  size = 7;
  EXPECT_EQ(key.QueryValue(u"v", &type, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  size = sizeof(buffer);
  EXPECT_EQ(key.QueryValue(u"v", &type, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::string(buffer, size), abc);
  EXPECT_EQ(key.QueryValue(u"none", &type, buffer, &size), ERROR_FILE_NOT_FOUND);
  // A buffer without a size is refused even though the value exists, since its room is unknown.
  EXPECT_EQ(key.QueryValue(u"v", &type, buffer, nullptr), ERROR_INVALID_PARAMETER);
}

TEST(Registry, SubKeysEnumerateAndDelete) {
  ScopedRoot root;
  Key parent;
  ASSERT_EQ(CreateKey(Root::kCurrentUser, u"Software\\Corvane", KEY_ALL_ACCESS, &parent), ERROR_SUCCESS);
  // The third path has two levels that don't exist yet; creating it must make "beta" and "deep" on
  // the way, so the parent ends up with three direct children.
  for (std::u16string_view child : {u"zeta", u"Alpha", u"beta\\deep\\deeper"}) {
    Key k;
    ASSERT_EQ(
        CreateKey(Root::kCurrentUser, std::u16string(u"Software\\Corvane\\") + std::u16string(child), KEY_WRITE, &k),
        ERROR_SUCCESS);
  }
  std::vector<std::u16string> names;
  std::u16string name;
  for (uint32_t i = 0; parent.EnumKey(i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
  // The order is by name, not by creation: "zeta" was made first and comes last. Only direct
  // children appear, so "deep" and "deeper" are absent.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"zeta"}));
  EXPECT_EQ(parent.EnumKey(3, &name), ERROR_NO_MORE_ITEMS);

  // A key with sub-keys is refused; the tree goes in one call.
  EXPECT_EQ(DeleteKey(Root::kCurrentUser, u"Software\\Corvane\\beta"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DeleteKey(Root::kCurrentUser, u"Software\\Corvane\\ALPHA"), ERROR_SUCCESS);
  // The same key in another spelling is now missing, which shows that the delete above hit
  // "Alpha".
  EXPECT_EQ(DeleteKey(Root::kCurrentUser, u"Software\\Corvane\\alpha"), ERROR_FILE_NOT_FOUND);
  // Opened before the tree is deleted, so that there is a handle that outlives its key for the
  // checks further down.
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
  // A lone backslash is treated like the empty path and names the root, so it gets the same
  // refusal.
  EXPECT_EQ(DeleteTree(Root::kClassesRoot, u"\\"), ERROR_ACCESS_DENIED);
}

TEST(Registry, KeysNestDownTo512LevelsAndSuchATreeIsDeletedWhole) {
  ScopedRoot root;
  // Builds a path of `depth` components, each named "k"; path_of(3) is k\k\k. A depth of 0 would
  // still give one component.
  const auto path_of = [](size_t depth) {
    std::u16string path = u"k";
    for (size_t i = 1; i < depth; ++i) path += u"\\k";
    return path;
  };
  Key key;
  // One call has to make every level on the way down to the limit.
  ASSERT_EQ(CreateKey(Root::kCurrentUser, path_of(kMaxKeyDepth), KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  EXPECT_EQ(key.SetValue(u"v", REG_SZ, Utf16Bytes(u"deep")), ERROR_SUCCESS);
  Key too_deep;
  EXPECT_EQ(CreateKey(Root::kCurrentUser, path_of(kMaxKeyDepth + 1), KEY_ALL_ACCESS, &too_deep),
            ERROR_INVALID_PARAMETER);
  // Opening past the limit is no parameter error as it is for creation: the key simply isn't
  // there.
  EXPECT_EQ(OpenKey(Root::kCurrentUser, path_of(kMaxKeyDepth + 1), KEY_READ, &too_deep), ERROR_FILE_NOT_FOUND);
  // HKEY_CLASSES_ROOT's keys lie two levels down in HKLM.
  EXPECT_EQ(CreateKey(Root::kClassesRoot, path_of(kMaxKeyDepth - 2), KEY_ALL_ACCESS, &too_deep), ERROR_SUCCESS);
  // The two levels count against the limit. With 512 levels, 510 below the classes root reach
  // exactly 512, while 511 would need 513.
  EXPECT_EQ(CreateKey(Root::kClassesRoot, path_of(kMaxKeyDepth - 1), KEY_ALL_ACCESS, &too_deep),
            ERROR_INVALID_PARAMETER);

  // Both handles are let go first, so the trees are deleted with no key of this test still open on
  // them.
  key.Close();
  too_deep.Close();
  EXPECT_EQ(DeleteTree(Root::kCurrentUser, u"k"), ERROR_SUCCESS);
  EXPECT_EQ(DeleteTree(Root::kClassesRoot, u"k"), ERROR_SUCCESS);
  Key gone;
  EXPECT_EQ(OpenKey(Root::kCurrentUser, u"k", KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
}

// Paths given to OpenKey with a Key are relative to that key, and the full path of the result is
// made from the parent's path and the stored spelling.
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
  // The empty name is the key's default value, set through `made` above.
  EXPECT_EQ(child.GetValue(u"", nullptr, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, Utf16Bytes(u"Open"));
  Key same;
  // An empty relative path gives a second handle to the parent key itself.
  ASSERT_EQ(OpenKey(parent, u"", KEY_READ, &same), ERROR_SUCCESS);
  EXPECT_EQ(Narrow(same.Path()), "HKEY_CLASSES_ROOT\\.nuv");

  Key none;
  EXPECT_EQ(OpenKey(parent, u"shell\\edit", KEY_READ, &none), ERROR_FILE_NOT_FOUND);
  // Unlike a trailing backslash, a leading one is malformed in a relative path, even though the
  // "shell" key exists.
  EXPECT_EQ(OpenKey(parent, u"\\shell", KEY_READ, &none), ERROR_BAD_PATHNAME);
  EXPECT_EQ(OpenKey(Key(), u"x", KEY_READ, &none), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DeleteTree(Root::kClassesRoot, u".nuv"), ERROR_SUCCESS);
  // "shell" is gone as well, but the error has to tell of the deleted parent; a living parent with
  // a missing child gave ERROR_FILE_NOT_FOUND above.
  EXPECT_EQ(OpenKey(parent, u"shell", KEY_READ, &none), ERROR_KEY_DELETED);
}

// Runs `body` in a child process that then ends the ordinary way (exit
// handlers run); its exit code.
int InChildThatExits(const std::function<bool()>& body) {
  const pid_t child = fork();
  // std::exit is needed here, as _exit would skip the exit handlers whose effect on the hive is
  // under test. A true result from `body` becomes exit code 0.
  if (child == 0) std::exit(body() ? 0 : 1);
  int status = 0;
  // A failed fork, a failed wait and a child killed by a signal all give -1, which no real exit
  // code can equal.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The value as a reader of the .db file alone (a copy without its -wal)
// finds it; nullopt when it is not there.
std::optional<std::string> ValueInDbFileAlone(const std::filesystem::path& hive, const std::filesystem::path& copy) {
  // Only the main file is copied, so anything that still sits in the -wal file is missing from the
  // copy. Overwriting lets the same copy path serve more than once.
  std::filesystem::copy_file(hive, copy, std::filesystem::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  std::optional<std::string> found;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    // The query goes by value name alone and not by key, so it needs a hive in which just one
    // value is called "written".
    if (sqlite3_prepare_v2(db, "SELECT data FROM vals WHERE folded = 'written'", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      // The bytes are copied out now because SQLite's pointer is no longer valid once the
      // statement is finalized.
      found = std::string(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                          static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    // Finalizing comes before closing, since sqlite3_close refuses a connection that still has
    // statements. A null statement from a failed prepare is harmless here.
    sqlite3_finalize(st);
  }
  // Runs after a failed open too, because SQLite usually hands out a connection object even then,
  // and it has to be released.
  sqlite3_close(db);
  return found;
}

TEST(Registry, WhatAnEndedProcessWroteLivesInTheHiveFileItself) {
  ScopedRoot root;
  // The Key is local, so it is already closed when the child reaches its exit handlers.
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
  // Shows that the handle works at this point; the same call is expected to fail after CloseHives
  // below.
  ASSERT_EQ(held.QueryInfo(nullptr, nullptr), ERROR_SUCCESS);
  // The child opens the key itself and leaves alone the `held` handle that it got with the fork.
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
  // The key was made in HKLM below SOFTWARE\Classes and is found here directly under the classes
  // root. Path() then names the root it was opened through, not the place where it is stored.
  ASSERT_EQ(OpenKey(Root::kClassesRoot, u"NUVAREL", KEY_READ, &classes), ERROR_SUCCESS);
  EXPECT_EQ(classes.Path(), u"HKEY_CLASSES_ROOT\\nuvarel");
  EXPECT_EQ(classes.GetValue(u"url protocol", nullptr, nullptr), ERROR_SUCCESS);
  // HKCU is a hive of its own.
  EXPECT_EQ(OpenKey(Root::kCurrentUser, u"SOFTWARE\\Classes\\nuvarel", KEY_READ, &user), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(HiveFile(Root::kLocalMachine), root.path() / "registry" / "HKLM.db");
  EXPECT_EQ(HiveFile(Root::kClassesRoot), root.path() / "registry" / "HKLM.db");
  // Only the directory is checked for the user's hive; its file name is left open.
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
  // The limit on one path component is tested from both sides: 255 characters pass and 256 don't.
  // The row with a zero character passes its length of 3, or the path would end at "a".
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
  // Finding the key again, in another case, shows that the SQL text was stored as a plain name and
  // that the table it mentions is still there.
  ASSERT_EQ(OpenKey(Root::kLocalMachine, u"SOFTWARE\\'; drop table KEYS; --", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  EXPECT_EQ(key.SetValue(std::u16string(kMaxValueNameLength + 1, u'n'), REG_SZ, ""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key.SetValue(u"big", REG_BINARY, std::string(kMaxValueSize + 1, 'x')), ERROR_INVALID_PARAMETER);
  // Exactly the maximum is allowed, while one byte more was refused just above.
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
    // The zeros must not get through: the data is compared with the original 0x01 bytes after the
    // hive has been made read-only.
    EXPECT_EQ(reader.SetValue(u"v", REG_QWORD, std::string(8, '\0')), ERROR_ACCESS_DENIED);
    EXPECT_EQ(reader.DeleteValue(u"v"), ERROR_ACCESS_DENIED);
    Key writer;
    ASSERT_EQ(OpenKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_WRITE, &writer), ERROR_SUCCESS);
    // KEY_WRITE doesn't include reading, so rights are checked in both directions.
    EXPECT_EQ(writer.GetValue(u"v", nullptr, nullptr), ERROR_ACCESS_DENIED);
  }
  // Take the write bits away from the hive file: the hive is now read-only,
  // for this process and for root alike.
  ASSERT_EQ(chmod(HiveFile(Root::kLocalMachine).c_str(), 0444), 0);
  Key key;
  // The refusal comes when the key is opened, not at a later write.
  EXPECT_EQ(OpenKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_WRITE, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane\\New", KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DeleteTree(Root::kLocalMachine, u"SOFTWARE\\Corvane"), ERROR_ACCESS_DENIED);
  // A missing key is reported as missing even on a read-only hive, whereas deleting the existing
  // tree above was denied.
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
  // There is no CloseHives between the mode changes, so the running process has to notice both the
  // loss and the return of the write bits by itself.
  EXPECT_EQ(OpenKey(Root::kLocalMachine, u"SOFTWARE\\Corvane", KEY_WRITE, &key), ERROR_SUCCESS);
  EXPECT_EQ(key.DeleteValue(u"v"), ERROR_SUCCESS);
}

// Two processes write the same key of the same hive at once, from its very
// creation on; every call must succeed and nothing may be lost.
TEST(Registry, TwoProcessesWriteOneHiveAtOnce) {
  ScopedRoot root;
  constexpr int kValues = 150;
  // The pipe is the starting gate: both processes block on reading one byte until the parent
  // writes two.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  auto writer = [&](const char16_t* tag) {
    char byte = 0;
    // A failed read counts as if every value had failed, so a writer that never started can't pass
    // for a success.
    if (read(go[0], &byte, 1) != 1) return kValues;
    int failures = 0;
    for (int i = 0; i < kValues; ++i) {
      Key key;
      // The tag keeps the names of the two processes apart (child0 to child149, parent0 to
      // parent149), so a lost write shows up in the counts.
      const std::u16string name = std::u16string(tag) + text::Utf8ToUtf16(std::to_string(i));
      if (CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane\\Shared", KEY_ALL_ACCESS, &key) != ERROR_SUCCESS ||
          key.SetValue(name, REG_QWORD, std::string(8, static_cast<char>(i))) != ERROR_SUCCESS) {
        ++failures;
      }
      Key own;
      // Each pass also makes a key of its own, so that creating keys is contended as well as
      // setting values.
      if (CreateKey(Root::kLocalMachine, u"SOFTWARE\\Corvane\\" + name, KEY_WRITE, &own) != ERROR_SUCCESS) {
        ++failures;
      }
    }
    return failures;
  };
  // No registry call of this test precedes the fork, so neither process starts out with this hive
  // open and they also compete to create it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit keeps the child out of the parent's exit handlers. The count is reduced to 0 or 1
  // because an exit code holds only 8 bits: there can be 300 failures, and 256 of them would read
  // as 0.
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
  // 150 own keys from each process make 300, and "Shared" is the one more.
  EXPECT_EQ(sub_keys, 2u * kValues + 1);
}

// A change to a hive that another process holds (a write transaction left
// open) waits for it, but not past the process stop: the change fails while
// the other still holds the hive, and the hive keeps what it had, nothing of
// the failed change. The deadline is only the test's bound, far below the
// hive's 10 s wait.
TEST(Registry, AChangeToAHeldHiveFailsOnceTheStopIsRequested) {
  // Whichever change is tried, the hive must end up the same: the one value "kept" and no
  // sub-keys. The key case makes two levels, so a creation stopped halfway would leave "made"
  // behind and be counted.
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
    // The stop is state of the whole process, and the previous case has requested it; it must be
    // lifted before this case can set up its hive.
    ResetProcessStopForTesting();
    Key key;
    ASSERT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\Held", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(u"kept", REG_DWORD, "1234"), ERROR_SUCCESS);
    auto holder = testing_support::StartTestChild({"hold-sqlite", HiveFile(Root::kLocalMachine).string()});
    ASSERT_TRUE(holder);
    // Only after this line does the other process have the hive, so the change can't slip in
    // before it.
    ASSERT_EQ(holder->ReadLine(), "held");

    // Hands the worker's thread id to the test, which has to watch that very thread to see it
    // waiting.
    std::promise<pid_t> tid;
    auto changed = std::async(std::launch::async, [&] {
      tid.set_value(testing_support::ThreadId());
      return c.change(key);
    });
    // The stop comes while the change waits for the hive.
    const pid_t waiting = tid.get_future().get();
    // When the thread's state can't be told, value_or(true) ends the wait instead of letting it
    // run on.
    testing_support::WaitUntil([&] { return testing_support::AsleepInAPause(waiting).value_or(true); });
    RequestProcessStop();
    const bool returned = changed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Sampled before the kill below: the failure only proves something if the hive was still held
    // when the change returned.
    const bool still_held = holder->process.IsRunning();
    // The holder is ended before any assertion can leave the test. The future's destructor waits
    // for the worker, and the worker may itself be waiting for this hive.
    holder->process.Kill();
    ASSERT_EQ(holder->process.Wait(std::chrono::seconds(60)), process::WaitResult::kExited);
    ASSERT_TRUE(returned) << "the change waited for the hive";
    EXPECT_TRUE(still_held);
    EXPECT_EQ(changed.get(), ERROR_REGISTRY_IO_FAILED);

    // Drops this process's open hives, so the checks below read through a newly opened one.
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
  // The last case leaves the stop requested, which later tests in this process would otherwise
  // inherit.
  ResetProcessStopForTesting();
}

// Listing goes on from where the last call stopped; whatever changes in
// between, each index answers what it names at that moment, and a key opened
// from one that is being listed lists its own children.
TEST(Registry, ListingFollowsChangesBetweenCalls) {
  ScopedRoot root;
  Key parent;
  ASSERT_EQ(CreateKey(Root::kLocalMachine, u"SOFTWARE\\List", KEY_ALL_ACCESS, &parent), ERROR_SUCCESS);
  // Gives the listed key three children, b, d and f, and "d" two of its own.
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
  // The order is now a, b, d, f. Going on from "d", the last one listed, would wrongly answer "f"
  // for index 2.
  ASSERT_EQ(parent.EnumKey(2, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"d");
  ASSERT_EQ(parent.EnumKey(3, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"f");
  EXPECT_EQ(parent.EnumKey(4, &name), ERROR_NO_MORE_ITEMS);
  // Another connection (as another process would) removes one already
  // listed: index 2 is now "f".
  ASSERT_EQ(parent.EnumKey(0, &name), ERROR_SUCCESS);
  // Listing again up to index 1 leaves the position just after "b", so that the removal below
  // falls before it.
  ASSERT_EQ(parent.EnumKey(1, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"b");
  {
    sqlite3* other = nullptr;
    // A plain SQLite connection bypasses the store, so none of its calls can tell `parent` of the
    // change.
    ASSERT_EQ(sqlite3_open((root.path() / "registry" / "HKLM.db").c_str(), &other), SQLITE_OK);
    // Waits up to 10 seconds for a lock instead of failing at once when the hive is busy.
    sqlite3_busy_timeout(other, 10000);
    // Matches by folded name across the whole hive, which is enough because only one key is named
    // "a". What remains is b, d, f; going on after "b" would wrongly give "d" for index 2.
    ASSERT_EQ(sqlite3_exec(other, "DELETE FROM keys WHERE folded = 'a'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  }
  ASSERT_EQ(parent.EnumKey(2, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"f");

  ASSERT_EQ(parent.EnumValue(0, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"v1");
  ASSERT_EQ(parent.DeleteValue(u"v1"), ERROR_SUCCESS);
  // With "v1" deleted, "v2" has moved to index 0 and "v3" to index 1; going on after "v1" would
  // wrongly give "v2".
  ASSERT_EQ(parent.EnumValue(1, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"v3");
  EXPECT_EQ(parent.EnumValue(2, &name), ERROR_NO_MORE_ITEMS);
}
}  // namespace
}  // namespace platform::registry
