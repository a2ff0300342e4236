// Digests of a whole file as lower-case hex text: MD5 (32 digits), CRC-32
// (8), SHA-1 (40), SHA-256 (64). Each comes by path or from an open file
// (read from offset 0 whatever its position). The file is read in blocks
// of kHashBlockSize bytes; between blocks the options' stop event is looked
// at, so a stop also interrupts a long hash. Results: SUCCESSED, CANCELED
// (stop event set; out untouched) or CALCULATE_HASH_FAILED (no file, or a
// read error; out untouched).
#pragma once

#include <cstddef>
#include <string>

#include "teemo/file_util.h"
#include "teemo/options.h"

namespace teemo {

inline constexpr size_t kHashBlockSize = 64 * 1024;

int GetFileMD5(const std::string& path, Options* options, std::string& out);
int GetFileMD5(File* stream, Options* options, std::string& out);
int GetFileCRC32(const std::string& path, Options* options, std::string& out);
int GetFileCRC32(File* stream, Options* options, std::string& out);
int GetFileSHA1(const std::string& path, Options* options, std::string& out);
int GetFileSHA1(File* stream, Options* options, std::string& out);
int GetFileSHA256(const std::string& path, Options* options, std::string& out);
int GetFileSHA256(File* stream, Options* options, std::string& out);

// The digest named by a HashType; CALCULATE_HASH_FAILED for any other type.
int GetFileHash(int hash_type, File* stream, Options* options, std::string& out);
int GetFileHash(int hash_type, const std::string& path, Options* options, std::string& out);

}  // namespace teemo
