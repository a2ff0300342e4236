// The compression methods of a 7z archive, read from its own header: what
// each folder (the archive's unit of compressed data) is coded with, so
// that an archive the reader cannot unpack for its method is named for it
// ("compression method not supported: PPMd+BCJ") and not taken for a
// damaged one. The header is read with pread(2) from the caller's
// descriptor, bounded in every count and size; a header that is coded
// itself (LZMA or LZMA2, as 7-Zip and libarchive write it) is decoded with
// liblzma first. Any input is safe: what cannot be read answers none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::archive {

// One folder: its coders' method ids in the header's order (the first is
// the one that reads the packed stream in the archives 7-Zip writes).
using CoderChain = std::vector<uint64_t>;

// Every folder's chain; none when the header cannot be read (no 7z
// signature, a damaged or encrypted header, a count or size past bounds).
std::optional<std::vector<CoderChain>> FolderMethods(int archive_fd);

// One entry of the archive as its header lists it, in the header's order
// (the order the reader gives them).
struct HeaderEntry {
  // The archive's UTF-16 name as UTF-8, byte for byte (no normalisation);
  // empty when it holds a lone surrogate, which UTF-8 cannot.
  std::string name;
  bool name_readable = true;
  bool has_data = false;  // its bytes are a stream of a folder
  bool directory = false;
  bool anti = false;  // an entry that deletes (never in an archive to unpack)
  uint64_t size = 0;
  bool crc_defined = false;
  uint32_t crc = 0;  // the CRC-32 of its bytes
  uint64_t folder = 0;
  // Its folder's streams fit what the folder unpacks to (the sizes listed
  // add up to at most it; a stored folder's packed size is it).
  bool folder_fits = true;
};

// Every entry of the archive, with the sizes and CRCs of the data of each;
// none when the header cannot be read (as FolderMethods) or its parts do
// not agree (more files with data than streams, or fewer).
std::optional<std::vector<HeaderEntry>> HeaderEntries(int archive_fd);

// The chain's name, its methods joined by "+": "PPMd+BCJ", "LZMA2"; a
// method without a name is given by its id in hex ("0x4F71101").
std::string MethodName(const CoderChain& chain);

// Whether the reader (libarchive) unpacks this chain: LZMA, LZMA2, PPMd,
// Deflate, BZip2 and Copy alone; LZMA and LZMA2 under any of the branch
// and delta filters; Copy, Deflate and BZip2 under BCJ; BCJ2 over LZMA,
// LZMA2 or Copy streams. Not PPMd under a filter: the reader's BCJ after
// PPMd loses the end of the folder and calls the archive damaged. An
// encrypted chain (AES) counts as readable here: its refusal is the
// reader's own.
bool ReaderUnpacks(const CoderChain& chain);

// The name of the first folder's chain the reader does not unpack; none
// when it unpacks every one or the header cannot be read.
std::optional<std::string> UnreadableMethod(int archive_fd);

}  // namespace platform::archive
