// Reading 7z archives (LZMA, LZMA2, BCJ, BCJ2 and the other coders of the
// format) into a folder, in place of the 7-Zip library behind its wrapper.
// One call extracts one archive; a failure answers a numeric code and a
// message, as the wrapper's exception carried them.
//
// Extraction is for archives that come from outside: an entry is refused
// (and the extraction fails) when its name is absolute, names a drive or
// climbs out with "..", when it is a link whose target lies outside the
// destination, or when it is a device, FIFO or socket. Once every entry is
// written, each link on disk is resolved against the real folder (chains of
// links and hard links to links included); one that leads out, or whose
// place cannot be proven (a ".." after a missing part, a part that cannot
// be looked at), is removed and the extraction fails, as it does when a
// folder cannot be walked. Set-uid, set-gid and sticky bits are never
// written; folders keep owner rwx. Nothing is written through a link that is already on disk
// (libarchive's secure flags), and the bytes unpacked stop at a given bound
// (the caller's: what the disk can take), counted as they arrive, zeros
// too, so an archive cannot fill the disk or keep the run unpacking. Runs
// of zeros are written as holes. A write the disk refused (a full disk)
// fails the extraction.
//
// Names are read as UTF-8 whatever the process's locale (the thread's is
// switched for the call); an entry whose name cannot be read is refused as
// such. An archive whose compression method the reader does not unpack
// fails with kUnsupportedMethod and the method's name.
//
// What a failed extraction wrote stays where it is; the caller removes its
// destination folder when it tries again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::archive {

// Codes of our own refusals. Every other non-zero code is libarchive's
// errno of the failure (2 for a missing archive, 84 for a damaged one) or
// -1 when it gives none.
inline constexpr int32_t kRefusedEntry = 1001;
inline constexpr int32_t kSizeLimit = 1002;
inline constexpr int32_t kBadDestination = 1003;
inline constexpr int32_t kUnsupportedMethod = 1004;
// An entry whose data do not match the archive's CRC-32 or sizes, or a
// header that does not match the entries the reader gives.
inline constexpr int32_t kDamagedEntry = 1005;

// What each entry counts against the bound at least: a block of the disk,
// so that an archive of a million empty folders is as large as it is.
inline constexpr uint64_t kEntryBytes = 4096;

struct ExtractResult {
  int32_t code = 0;  // 0 on success
  std::string message;
  bool ok() const { return code == 0; }
};

// Extracts every entry of the 7z archive open at `archive_fd` into
// `destination` (host folder, created when missing), writing at most
// `max_unpacked_bytes` bytes of file data in total (holes counted). The archive is read with
// pread(2) from its start: the descriptor's offset is left as it is, it
// stays open, and it may be read again (an MD5 taken from it, a second
// attempt). What is unpacked is the file the caller opened and checked,
// whatever stands at its path by now.
ExtractResult Extract7z(int archive_fd, const std::filesystem::path& destination, uint64_t max_unpacked_bytes);
// The same for the archive at a host path, opened as the file layer opens a
// stored file (platform::fs::host::OpenRegularFile: no link followed, a
// FIFO or device refused without waiting on it).
ExtractResult Extract7z(const std::filesystem::path& archive, const std::filesystem::path& destination,
                        uint64_t max_unpacked_bytes);

// The entry name as a relative path below the destination ("a/b/c", with
// backslashes taken as separators and "." parts dropped); none when it is
// empty, absolute, names a drive or has a ".." part.
std::optional<std::string> SafeEntryPath(std::string_view name);
// Whether a symbolic link at `entry_path` (a SafeEntryPath result) with the
// given target resolves to a place inside the destination.
bool LinkStaysInside(std::string_view entry_path, std::string_view target);

}  // namespace platform::archive
