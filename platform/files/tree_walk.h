// Walking a folder tree without ever following a link: every step opens
// relative to the folder descriptor it came from, so a link planted anywhere
// below the root (or a folder swapped for one meanwhile) cannot lead the walk
// or a file it opens out of the tree.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform::tree_walk {

struct Entry {
  std::u16string name;     // file name
  std::u16string path;     // Windows form: the root joined with the names below it
  bool directory = false;  // a real folder
  bool regular = false;    // a regular file; a link is neither
  int parent_fd = -1;      // the folder holding it, valid during the visit
};

// Opens a regular-file entry for reading (relative to its folder, without
// following a link); -1 when it is not a regular file any more.
int OpenForReading(const Entry& entry);

// Visits the entries below root (not root itself) in listing order, each
// folder's entries right after the folder when recursive. visit returns false
// to end the walk. False when root is not a real folder (a link to one
// included) or cannot be opened. Folders deeper than 64 levels are not
// entered.
bool Walk(std::u16string_view root, bool recursive, const std::function<bool(const Entry&)>& visit);

}  // namespace platform::tree_walk
