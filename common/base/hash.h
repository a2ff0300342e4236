// MD5 (RFC 1321) of a buffer or of a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The reference MD5 context: four chaining words, the bit count as two
// 32-bit words (low word first) and a 64-byte block buffer.
class Md5 {
 public:
  Md5();
  void Update(const void* data, uint32_t length);
  // Pads, appends the length, writes the 16-byte digest and wipes the
  // context to zeros (start a new Md5 for another digest).
  void Final(uint8_t digest[16]);
  // One 64-byte block into the chaining words.
  void Transform(const uint8_t block[64]);

 private:
  uint32_t state_[4];
  uint32_t count_[2];  // bits hashed so far, low word first
  uint8_t buffer_[64];
};

// MD5 of the bytes as 32 upper-case hex characters. A negative length
// hashes nothing.
std::string Md5Hex(const void* data, int32_t length);

// MD5 of a file's bytes (Windows-form path, through the drive map) as 32
// upper-case hex characters, computed with OpenSSL's MD5. "null" when the file cannot be opened, and
// also when a read fails before the end of the file, so a file that could
// not be read whole never matches an expected digest.
std::string FileMd5Hex(std::u16string_view path);
// The same for a file already open: its bytes from the start to the end,
// read with pread(2), so the descriptor's offset is left as it is and the
// bytes hashed are those of the file the caller opened, whatever its path
// names by now.
std::string DescriptorMd5Hex(int fd);

}  // namespace base
