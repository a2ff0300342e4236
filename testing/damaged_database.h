// Databases damaged as they are found in the field: a page that no longer
// holds together past the first ones, and a rollback journal of another
// database's left beside one (a database put back by hand).
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// Runs sql on the database file with a connection of its own: the first
// column of the first row, or SQLite's words for a failure.
std::string QueryDatabase(const std::filesystem::path& file, const std::string& sql);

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

}  // namespace testing_support
