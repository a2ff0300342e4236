// The hive file under the registry: how it is judged, what is set aside
// (the hive, its journals, what stands at its name) and how it is opened.
// The keys and values in it are registry_test.cpp's.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/text.h"
#include "platform/store/registry.h"
#include "testing/damaged_database.h"
#include "testing/kept_copies.h"
#include "testing/odd_files.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"
#include "testing/user_holds.h"

namespace platform::registry {
namespace {

using testing_support::ScopedRoot;
using testing_support::Utf16Bytes;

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
void WriteHive(std::u16string_view value, Root root = Root::kLocalMachine) {
  Key key;
  ASSERT_EQ(CreateKey(root, u"SOFTWARE\\Corvane", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(u"v", REG_SZ, Utf16Bytes(value)), ERROR_SUCCESS);
  key = Key();
  CloseHives();
}

std::optional<std::string> ReadHiveValueOf(Root root) {
  Key key;
  if (OpenKey(root, u"SOFTWARE\\Corvane", KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  uint32_t type = 0;
  std::string data;
  if (key.GetValue(u"v", &type, &data) != ERROR_SUCCESS) return std::nullopt;
  return data;
}

std::optional<std::string> ReadHiveValue() { return ReadHiveValueOf(Root::kLocalMachine); }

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
// it, and the hive keeps what it holds; so is one whose pages are of another
// size beside a hive in rollback mode, which the registry never leaves a hive
// in. Any other journal beside a hive in rollback mode may be the hive's own
// change cut short, the hive holding half of it: the hive goes aside with
// it, neither played nor served, and a fresh hive is started. The line
// says what the hive is.
TEST(Registry, ARollbackJournalThatCannotBeTheHivesIsSetAsideUnplayed) {
  enum class Journal { kAnothersBesideALog, kAnothersOfAnotherPageSize, kAnothersOfTheSamePageSize, kOfAWrite };
  const struct {
    const char* name;
    Journal journal;
    SetAsideCause cause;
    std::optional<std::string> value;  // what the hive holds afterwards
  } kCases[] = {
      {"another database's journal", Journal::kAnothersBesideALog, SetAsideCause::kForeignJournal, Utf16Bytes(u"old")},
      {"another database's journal of another page size beside a hive in rollback mode",
       Journal::kAnothersOfAnotherPageSize, SetAsideCause::kJournalOfAnotherPageSize, Utf16Bytes(u"old")},
      {"another database's journal of the same page size beside a hive in rollback mode",
       Journal::kAnothersOfTheSamePageSize, SetAsideCause::kUnfinishedChange, std::nullopt},
      {"the journal of a write while the hive was in rollback mode", Journal::kOfAWrite,
       SetAsideCause::kUnfinishedChange, std::nullopt},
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
    if (c.journal == Journal::kOfAWrite) {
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
      const std::filesystem::path other = root.path() / "other.db";
      if (c.journal == Journal::kAnothersOfAnotherPageSize) {
        testing_support::WriteHostFile(other, "");
        testing_support::ExecOnDatabase(other, "PRAGMA page_size=1024; CREATE TABLE first(x)");
      }
      planted = testing_support::HotJournalOfAnotherDatabase(other);
    }
    ASSERT_FALSE(planted.empty());
    ASSERT_NE(planted[0], '\0');  // a journal SQLite plays
    testing_support::WriteHostFile(journal, planted);
    const std::string before = testing_support::ReadHostFile(hive);

    g_set_aside.clear();
    const auto previous = SetSetAsideHandler(&RecordSetAside);
    EXPECT_EQ(ReadHiveValue(), c.value);
    SetSetAsideHandler(previous);
    CloseHives();
    EXPECT_EQ(LinkKind(journal), 0u);
    EXPECT_EQ(testing_support::QueryDatabase(hive, "PRAGMA integrity_check"), "ok");
    ASSERT_EQ(g_set_aside.size(), 1u);
    EXPECT_EQ(g_set_aside[0].cause, c.cause);
    EXPECT_TRUE(g_set_aside[0].moved);
    const std::string line = SetAsideLine(g_set_aside[0].damaged, g_set_aside[0].kept, true, g_set_aside[0].cause);
    EXPECT_EQ(line.find("write-ahead log") == std::string::npos, c.journal != Journal::kAnothersBesideALog) << line;
    if (c.cause == SetAsideCause::kUnfinishedChange) {
      // The hive with its journal, each as it was, under the names SQLite
      // pairs.
      EXPECT_EQ(g_set_aside[0].damaged, hive);
      EXPECT_TRUE(testing_support::ReadHostFile(g_set_aside[0].kept) == before) << "kept as it was";
      EXPECT_TRUE(testing_support::ReadHostFile(g_set_aside[0].kept.string() + "-journal") == planted)
          << "its journal kept with it";
      WriteHive(u"new");
      EXPECT_EQ(ReadHiveValue(), Utf16Bytes(u"new"));
      continue;
    }
    EXPECT_EQ(g_set_aside[0].damaged, journal);
    EXPECT_TRUE(testing_support::ReadHostFile(g_set_aside[0].kept) == planted) << "kept as it was";
    EXPECT_EQ(ReadHiveValue(), c.value);
  }
}

// A hive in rollback mode (put back by hand) whose writer was killed in the
// middle of a change of many pages, some of them already in the file: its
// journal holds the hive's own first page, so SQLite rolls the change back,
// and the hive serves the values committed before it (never the values of
// the change), with nothing set aside.
TEST(Registry, AHiveInRollbackModeKilledInTheMiddleOfAChangeIsRolledBack) {
  ScopedRoot root;
  WriteHive(u"old");
  const std::filesystem::path hive = HiveFile(Root::kLocalMachine);
  const std::filesystem::path journal = hive.string() + "-journal";
  ASSERT_EQ(testing_support::QueryDatabase(hive, "PRAGMA journal_mode=DELETE"), "delete");
  const auto size_before = std::filesystem::file_size(hive);
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // A change too large for a cache of a few pages: SQLite writes pages of
    // it into the file before the commit. Says so once they are there, then
    // waits to be killed.
    ::close(ready[0]);
    ::close(hold[1]);
    sqlite3* db = nullptr;
    const bool changing = sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                          sqlite3_exec(db,
                                       "PRAGMA cache_size=2; BEGIN;"
                                       "UPDATE vals SET data = x'6e00650077000000';"  // "new"
                                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                                       "INSERT INTO vals(key, name, folded, type, data) "
                                       "SELECT 1, 'n' || i, 'n' || i, 3, randomblob(700) FROM n;",
                                       nullptr, nullptr, nullptr) == SQLITE_OK;
    struct stat st {};
    const bool written = changing && ::stat(hive.c_str(), &st) == 0 && static_cast<uintmax_t>(st.st_size) > size_before;
    const char said = written ? 'w' : 'x';
    if (::write(ready[1], &said, 1) != 1) ::_exit(1);
    char none = 0;
    while (::read(hold[0], &none, 1) != 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char said = 0;
  const bool heard = ::read(ready[0], &said, 1) == 1;
  ::kill(writer, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
  ::close(ready[0]);
  ::close(hold[1]);
  ASSERT_TRUE(heard);
  ASSERT_EQ(said, 'w') << "the change never reached the file";
  ASSERT_GT(std::filesystem::file_size(journal), 0u);
  const std::string planted = testing_support::ReadHostFile(journal);
  EXPECT_NE(planted, "");

  g_set_aside.clear();
  const auto previous = SetSetAsideHandler(&RecordSetAside);
  EXPECT_EQ(ReadHiveValue(), Utf16Bytes(u"old"));  // committed, never "new"
  WriteHive(u"after");
  SetSetAsideHandler(previous);
  CloseHives();
  EXPECT_TRUE(g_set_aside.empty());
  EXPECT_EQ(LinkKind(journal), 0u);
  EXPECT_EQ(testing_support::QueryDatabase(hive, "SELECT count(*) FROM vals"), "1");
  EXPECT_EQ(testing_support::QueryDatabase(hive, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(ReadHiveValue(), Utf16Bytes(u"after"));
}

// The tables of statistics SQLite adds to a database of itself (ANALYZE,
// PRAGMA optimize) are the hive's own: the hive stays, with every value,
// and is written again.
TEST(Registry, AHiveThatSQLiteAnalysedIsKeptWithItsValues) {
  for (const char* analyse : {"ANALYZE", "ANALYZE keys", "PRAGMA analysis_limit=10; ANALYZE vals"}) {
    SCOPED_TRACE(analyse);
    ScopedRoot root;
    WriteHive(u"old");
    CloseHives();
    const std::filesystem::path hive = HiveFile(Root::kLocalMachine);
    testing_support::ExecOnDatabase(hive, analyse);
    ASSERT_NE(testing_support::QueryDatabase(hive, "SELECT count(*) FROM sqlite_schema WHERE name = 'sqlite_stat1'"),
              "0");

    g_set_aside.clear();
    const auto previous = SetSetAsideHandler(&RecordSetAside);
    EXPECT_EQ(ReadHiveValue(), Utf16Bytes(u"old"));
    WriteHive(u"new");
    EXPECT_EQ(ReadHiveValue(), Utf16Bytes(u"new"));
    SetSetAsideHandler(previous);
    CloseHives();
    EXPECT_TRUE(g_set_aside.empty());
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
// stand in the hive's place (also a table named as one of the registry's
// but not made as it is). Beside a hive whose file holds together without
// it, the log goes aside alone, with its index, and the hive's values stay
// live (in HKCU as in HKLM). Beside a hive damaged in itself, the hive goes
// aside with its log before anything folds the log into it, so the kept
// file holds the hive's values as they were, and a fresh hive is started.
TEST(Registry, AHiveReadThroughAnotherDatabasesLogIsKeptAsItWas) {
  const struct {
    const char* name;
    std::string table;
    Root root;
    bool hive_damaged;
  } kCases[] = {
      {"another table, a good HKCU", "notes(body TEXT)", Root::kCurrentUser, false},
      {"a table of the registry's name, a good HKLM", "keys(k TEXT)", Root::kLocalMachine, false},
      {"another table, a hive with a trigger of its own", "notes(body TEXT)", Root::kLocalMachine, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    WriteHive(u"old", c.root);
    const std::filesystem::path hive = HiveFile(c.root);
    if (c.hive_damaged) {
      ASSERT_EQ(testing_support::QueryDatabase(hive, "CREATE TRIGGER t AFTER INSERT ON vals BEGIN SELECT 1; END"), "");
    }
    const std::string before = testing_support::ReadHostFile(hive);
    const std::string log = testing_support::LogOfAnotherDatabase(root.path() / "other.db", c.table);
    ASSERT_FALSE(log.empty());
    testing_support::WriteHostFile(hive.string() + "-wal", log);

    g_set_aside.clear();
    const auto previous = SetSetAsideHandler(&RecordSetAside);
    EXPECT_EQ(ReadHiveValueOf(c.root), c.hive_damaged ? std::nullopt : std::optional<std::string>(Utf16Bytes(u"old")));
    SetSetAsideHandler(previous);
    ASSERT_EQ(g_set_aside.size(), 1u);
    ASSERT_TRUE(g_set_aside[0].moved);
    const std::filesystem::path kept = g_set_aside[0].kept;
    if (!c.hive_damaged) {
      EXPECT_EQ(g_set_aside[0].damaged, hive.string() + "-wal");
      EXPECT_EQ(g_set_aside[0].cause, SetAsideCause::kForeignLog);
      EXPECT_TRUE(testing_support::ReadHostFile(kept) == log) << "the log was not kept as it was";
      const std::string tag = kept.string().substr(hive.string().size() + 4);
      EXPECT_EQ(LinkKind(hive.string() + "-shm" + tag), S_IFREG) << "its index went with it";
      const std::string line = SetAsideLine(g_set_aside[0].damaged, kept, true, g_set_aside[0].cause);
      EXPECT_EQ(line, "the write-ahead log " + hive.string() +
                          "-wal cannot be the hive's, which holds together "
                          "without it; kept as " +
                          kept.string() + ", the hive goes on without it");
      CloseHives();
      EXPECT_EQ(ReadHiveValueOf(c.root), Utf16Bytes(u"old"));
      EXPECT_EQ(testing_support::QueryDatabase(hive, "SELECT count(*) FROM sqlite_schema WHERE name IN ('notes', 'k')"),
                "0");
      continue;
    }
    EXPECT_EQ(g_set_aside[0].damaged, hive);
    EXPECT_EQ(g_set_aside[0].cause, SetAsideCause::kDamaged);
    EXPECT_TRUE(testing_support::ReadHostFile(kept) == before) << "the file was changed before it was kept";
    const std::string tag = kept.string().substr(hive.string().size());
    EXPECT_TRUE(testing_support::ReadHostFile(hive.string() + "-wal" + tag) == log) << "the log was not kept with it";
    // The kept file alone holds the hive's values.
    const std::filesystem::path copy = root.path() / "copy.db";
    std::filesystem::copy_file(kept, copy);
    EXPECT_EQ(testing_support::QueryDatabase(copy, "SELECT hex(data) FROM vals WHERE folded = 'v'"),
              "6F006C0064000000");  // "old"

    WriteHive(u"new", c.root);
    EXPECT_EQ(ReadHiveValueOf(c.root), Utf16Bytes(u"new"));
    EXPECT_EQ(testing_support::QueryDatabase(hive, "SELECT count(*) FROM sqlite_schema WHERE name IN ('notes', 'k')"),
              "0");
  }
}

// A table of one of the registry's names whose columns are the registry's
// but whose definition is not (no UNIQUE, so a value name is no longer
// one per key; no key, so nothing refers to a key) fails every change
// later, for ever: it is damage, and the hive is set aside as it was.
TEST(Registry, ATableOfTheRegistrysNameButNotItsDefinitionIsDamage) {
  const struct {
    const char* name;
    std::string remake;
  } kCases[] = {
      {"vals without its UNIQUE",
       "PRAGMA legacy_alter_table=ON; ALTER TABLE vals RENAME TO gone;"
       "CREATE TABLE vals(key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE, name TEXT NOT NULL,"
       " folded TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL);"
       "INSERT INTO vals SELECT * FROM gone; DROP TABLE gone; CREATE INDEX vals_in_order ON vals(key);"},
      {"keys without its key",
       "PRAGMA legacy_alter_table=ON; ALTER TABLE keys RENAME TO gone;"
       "CREATE TABLE keys(id INTEGER, parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
       " name TEXT NOT NULL, folded TEXT NOT NULL, UNIQUE(parent, folded));"
       "INSERT INTO keys SELECT * FROM gone; DROP TABLE gone;"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row whole, also when one before it fails.
    [&] {
      ScopedRoot root;
      WriteHive(u"old");
      const std::filesystem::path hive = HiveFile(Root::kLocalMachine);
      testing_support::ExecOnDatabase(hive, c.remake);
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
      const std::string vals =
          testing_support::QueryDatabase(hive, "SELECT sql FROM sqlite_schema WHERE name = 'vals'");
      const std::string keys =
          testing_support::QueryDatabase(hive, "SELECT sql FROM sqlite_schema WHERE name = 'keys'");
      EXPECT_NE(vals.find("UNIQUE"), std::string::npos) << vals;
      EXPECT_NE(keys.find("PRIMARY KEY"), std::string::npos) << keys;
    }();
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
    EXPECT_EQ(testing_support::QueryDatabase(hive,
                                             "SELECT count(*) FROM sqlite_schema WHERE type != 'table' AND "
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

}  // namespace
}  // namespace platform::registry
