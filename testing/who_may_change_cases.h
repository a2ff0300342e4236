// The table of cases of the judgement of who may change an entry, made in a
// folder of the test's: the layer's judgement (platform/access) and the
// reporting SDK's own copy of it are tested against this one table, so that
// they give the same answers. Faults are named as the layer names them
// ("none", "owner", "group_writes", ...), kinds as "folder", "file",
// "sole_file" and "lock_file". Needs root (it makes entries of other users).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// A user the cases make entries of (nobody), and one that is neither root
// nor that user.
inline constexpr uid_t kJudgedUser = 65534;
inline constexpr uid_t kOtherUser = 65533;

struct WhoMayChangeCase {
  std::string name;
  std::filesystem::path path;
  uid_t user;                    // whose alone the entry is asked to be
  std::string kind;              // "folder", "file", "sole_file", "lock_file"
  std::string entry;             // the fault of the entry alone (judged by its name in its folder, or open)
  std::string path_fault;        // the fault of the walk from / down
  std::filesystem::path blamed;  // the entry the walk blames; empty: the one named
  std::string says;              // in the layer's phrase of the walk's answer
};

// Makes the entries below `base` (a folder of root's alone, fresh) and
// returns the cases.
std::vector<WhoMayChangeCase> MakeWhoMayChangeCases(const std::filesystem::path& base);

}  // namespace testing_support
