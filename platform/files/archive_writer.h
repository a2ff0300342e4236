// Writing 7z archives, in place of the archive library's compressor: a flat
// archive of whole files, LZMA2 at the library's default level, no password,
// written by libarchive (nothing is loaded from an archive library file).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::archive {

struct WriteMember {
  std::string name;       // name inside the archive (UTF-8); kept as given
  std::u16string source;  // Windows-form path of the file to store
};

// Writes the members into a new 7z archive at archive_path
// (Windows form). The archive appears whole or not at all: it is written to a
// sibling and renamed into place, replacing what stood there. A source that
// is not a regular file (a link is never followed) or cannot be read fails
// the whole archive. False on any failure. Members keep their order, except
// that the format lists empty files after the others. `stopped`, when
// given, is asked before each member and each block of its bytes: once it
// answers true the writing ends, nothing is left behind and the result is
// false.
bool Write7z(std::u16string_view archive_path, const std::vector<WriteMember>& members,
             const std::function<bool()>& stopped = {});

}  // namespace platform::archive
