/*
 * Builds 7z archives from lists of entries through libarchive and rewrites the headers of finished
 * archives byte by byte. Writing streams one entry after another into the file, so large runs of
 * zeros need little memory. The header edits share one path: EditPlainHeader reads the closed
 * archive into memory, checks its layout, hands the header to a callback, then refits size and
 * checksums before the file is written back. AddBcjFilter and AsMadeOnWindows are such callbacks,
 * so they work on an archive that is already written and closed.
 */
#include "testing/archive_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/files/utf8_locale.h"
#include "testing/scoped_root.h"

namespace testing_support {

ArchiveEntry FileEntry(std::string name, std::string data, int mode) {
  ArchiveEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.mode = mode;
  return e;
}

bool Write7z(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries, bool store) {
  return Write7zAs(path, entries, store ? "store" : "lzma2");
}

bool Write7zAs(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries, const std::string& method,
               int level) {
  // libarchive turns names into the archive's UTF-16 through the thread's
  // locale: under "C" a name beyond ASCII is refused (or lost).
  const platform::archive::ScopedUtf8Locale utf8;
  // Declared after the locale object, so the writer is freed on every return path while the UTF-8
  // locale is still in force.
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  if (archive_write_set_format_7zip(a.get()) != ARCHIVE_OK) return false;
  if (archive_write_set_format_option(a.get(), "7zip", "compression", method.c_str()) != ARCHIVE_OK) return false;
  if (level > 0 && archive_write_set_format_option(a.get(), "7zip", "compression-level",
                                                   std::to_string(level).c_str()) != ARCHIVE_OK) {
    return false;
  }
  // Format, method and level are set before the file is opened, because libarchive takes them for
  // the archive as a whole.
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) return false;
  for (const ArchiveEntry& item : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), item.name.c_str());
    archive_entry_set_mtime(e.get(), 1700000000, 0);
    switch (item.kind) {
      case ArchiveEntry::Kind::kFile:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        // The size goes into the entry before its bytes are written, so it has to count the zeros
        // too: 3 bytes of data and 10 zeros declare 13.
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(item.data.size()) + item.zeros);
        break;
      case ArchiveEntry::Kind::kDirectory:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        break;
      case ArchiveEntry::Kind::kSymlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), item.link.c_str());
        break;
      case ArchiveEntry::Kind::kCharDevice:
        archive_entry_set_filetype(e.get(), AE_IFCHR);
        archive_entry_set_rdev(e.get(), makedev(1, 3));
        break;
      case ArchiveEntry::Kind::kFifo:
        archive_entry_set_filetype(e.get(), AE_IFIFO);
        break;
    }
    archive_entry_set_perm(e.get(), static_cast<mode_t>(item.mode));
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return false;
    if (item.kind == ArchiveEntry::Kind::kFile && !item.data.empty() &&
        archive_write_data(a.get(), item.data.data(), item.data.size()) < 0) {
      return false;
    }
    // One buffer of at most 1 MiB serves the whole run of zeros: 2.5 MiB are written as 1 MiB, 1
    // MiB and 0.5 MiB. With no zeros the buffer is empty and the loop does not run, and a short
    // write counts as a failure.
    const std::string zeros(static_cast<size_t>(std::min<int64_t>(item.zeros, 1 << 20)), '\0');
    for (int64_t left = item.zeros; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
      if (archive_write_data(a.get(), zeros.data(), n) != static_cast<la_ssize_t>(n)) return false;
      left -= static_cast<int64_t>(n);
    }
  }
  // A 7z archive has its header at the end, written on closing, so a failure here means the
  // archive is unusable.
  return archive_write_close(a.get()) == ARCHIVE_OK;
}

namespace {

// The reflected CRC-32 that 7z uses, one bit at a time. The subtraction makes a mask of all ones
// when the low bit is set and of zeros otherwise, so the polynomial is mixed in without a branch.
// "123456789" gives 0xCBF43926, and no bytes give 0.
uint32_t Crc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : data) {
    crc ^= static_cast<uint8_t>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Overwrites bytes in place, lowest first: 0x1234 in two bytes becomes 34 12. The string must
// already reach to offset + bytes; it is not grown.
void PutLittle(std::string& at, size_t offset, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Reads from the highest byte down. The cast to uint8_t keeps bytes from 0x80 up from being
// sign-extended into the upper bits.
uint64_t GetLittle(const std::string& at, size_t offset, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(at[offset + i]);
  return value;
}

}  // namespace

// The first 32 bytes are the start header: the signature, a CRC at 8, then the bytes that CRC
// covers, with the header's offset at 12, its size at 20 and its own CRC at 28. The offset counts
// from byte 32.
bool EditPlainHeader(const std::filesystem::path& path, const std::function<bool(std::string& header)>& edit) {
  std::string file = ReadHostFile(path);
  if (file.size() < 32 || file.compare(0, 6, "7z\xBC\xAF\x27\x1C") != 0) return false;
  const uint64_t offset = GetLittle(file, 12, 8);
  const uint64_t size = GetLittle(file, 20, 8);
  // The offset is tested first so that the subtraction after it cannot wrap. The header must end
  // exactly where the file ends, since the rewrite cuts the file at the header and appends the new
  // one: a file of 1000 bytes with offset 900 must state 68.
  if (offset > file.size() - 32 || size != file.size() - 32 - offset) return false;
  std::string header = file.substr(32 + offset);
  // The callback runs only on a plain header, and when it answers false the file on disk stays as
  // it was.
  if (header.empty() || header[0] != 0x01 || !edit(header)) return false;
  file.resize(32 + offset);
  file += header;
  PutLittle(file, 20, header.size(), 8);
  PutLittle(file, 28, Crc32(header), 4);
  // Last of the three, because this CRC covers bytes 12 to 31, where the new size and header CRC
  // have just been put.
  PutLittle(file, 8, Crc32(std::string_view(file).substr(12, 20)), 4);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << file;
  return static_cast<bool>(out);
}

bool AddBcjFilter(const std::filesystem::path& path) {
  return EditPlainHeader(path, [](std::string& header) {
    // Unpack info, one folder, not external, one coder: flags, id and
    // properties; then the folder's one unpacked size.
    const size_t folder = header.find(std::string("\x07\x0B\x01\x00\x01", 5));
    // The explicit length of 5 above keeps the pattern whole despite its zero byte. Its last byte
    // is the coder count, at folder + 4.
    if (folder == std::string::npos) return false;
    const size_t coder = folder + 5;
    const uint8_t flags = static_cast<uint8_t>(header[coder]);
    if ((flags & 0x10) != 0) return false;
    // The low four bits of the flags are the length of the id. With flags 0x23 and five property
    // bytes, end moves to coder + 4, then past the size byte and the properties to coder + 10.
    size_t end = coder + 1 + (flags & 0x0F);
    if ((flags & 0x20) != 0) end += 1 + static_cast<uint8_t>(header[end]);  // a short size: one byte
    if (end >= header.size() || header[end] != 0x0C) return false;
    // The size, a number of the format: its first byte's leading ones
    // count the bytes after it.
    size_t size_end = end + 2;
    // A first byte of 0xC1 has two leading ones, so the number takes three bytes and size_end
    // becomes end + 4.
    for (uint8_t mask = 0x80; mask != 0 && (static_cast<uint8_t>(header[end + 1]) & mask) != 0; mask >>= 1) ++size_end;
    const std::string size = header.substr(end + 1, size_end - end - 1);
    // Two coders: the first reads the packed stream, BCJ's input is bound
    // to its output (in 1, out 0); both give the folder's size.
    const std::string two = std::string("\x02", 1) + header.substr(coder, end - coder) +
                            std::string("\x04\x03\x03\x01\x03\x01\x00\x0C", 8) + size + size;
    // Replaces everything from the coder count through the old size. The header grows by 7 bytes
    // plus the length of the size, which EditPlainHeader then accounts for.
    header.replace(folder + 4, size_end - (folder + 4), two);
    return true;
  });
}

bool AsMadeOnWindows(const std::filesystem::path& path) {
  return EditPlainHeader(path, [](std::string& header) {
    // The files info's attributes: id 0x15, its size (one byte for a few
    // entries), "all defined", not external, then a 32-bit value each.
    for (size_t at = header.size(); at-- > 0;) {
      // The search runs from the end, and the second test makes sure that the three bytes after
      // the id exist before they are read.
      if (header[at] != 0x15 || at + 4 > header.size()) continue;
      const size_t size = static_cast<uint8_t>(header[at + 1]);
      // The id's value can also turn up inside other data, so the whole shape has to fit. The size
      // is 2 plus 4 for each entry: 6 for one, 14 for three, and at most 126 for 31, as a size
      // from 0x80 up takes more than one byte.
      if (size >= 0x80 || size < 6 || (size - 2) % 4 != 0 || at + 2 + size > header.size() || header[at + 2] != 0x01 ||
          header[at + 3] != 0x00) {
        continue;
      }
      for (size_t value = at + 4; value < at + 2 + size; value += 4) {
        // Clears the Unix mode in the upper 16 bits and the 0x8000 bit that announces it:
        // 0x81A48020 becomes 0x20.
        PutLittle(header, value, GetLittle(header, value, 4) & 0x7FFF, 4);
      }
      return true;
    }
    return false;
  });
}

// Folders get no entry of their own, so empty ones are lost. A link to a regular file passes the
// test and is stored as a file with the target's bytes. The order is the directory iterator's,
// which is unspecified.
std::vector<ArchiveEntry> EntriesOfFolder(const std::filesystem::path& folder) {
  std::vector<ArchiveEntry> entries;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    if (!item.is_regular_file()) continue;
    const auto perms = static_cast<int>(item.status().permissions() & std::filesystem::perms::mask);
    entries.push_back(
        FileEntry(item.path().lexically_relative(folder).generic_string(), ReadHostFile(item.path()), perms & 0777));
  }
  return entries;
}

}  // namespace testing_support
