// Databases damaged as they are found in the field: a page that no longer
// holds together past the first ones, a rollback journal or a log of another
// database's left beside one (a database put back by hand), and the journal
// a kill leaves behind.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// Runs sql on the database file with a connection of its own: the first
// column of the first row, or SQLite's words for a failure.
std::string QueryDatabase(const std::filesystem::path& file, const std::string& sql);

// Runs the statements on the database as another program would: a
// connection of its own that waits up to 30 s for the database's locks.
// A failure fails the calling test, with SQLite's words.
void ExecOnDatabase(const std::filesystem::path& file, const std::string& sql);

// Overwrites the page header of the root page of `table` (a page past the
// first) in the closed database file with 0xff bytes, a page type SQLite
// never writes. The file's bytes afterwards; empty when the table has no
// such page.
std::string DamageRootPage(const std::filesystem::path& file, const std::string& table);

// Makes a database at `other` in rollback mode without syncs and returns its
// rollback journal as it stands while a write is under way (every changed
// page in it, its first byte not 0): what a writer killed then leaves, and
// what SQLite plays back into whatever database it finds beside it.
std::string HotJournalOfAnotherDatabase(const std::filesystem::path& other);

// Makes a database at `other` that keeps a write-ahead log, with the table
// `table` (its name and columns, "notes(body TEXT)") and a row in it,
// committed in the log and never folded into the file, and returns that
// log: what SQLite plays into whatever database it finds beside it.
std::string LogOfAnotherDatabase(const std::filesystem::path& other, const std::string& table);

// Switches the database (in rollback mode) into write-ahead logging in a
// child process killed as the switch removes its rollback journal: the
// database's first page says it keeps a log, and its journal, hot, holds
// that page as it was. The journal's bytes; empty when the child did not
// end that way.
std::string JournalOfAKilledSwitchToLog(const std::filesystem::path& database);

}  // namespace testing_support
