/*
 * Computes MD5 digests as upper-case hex, with its own context for bytes in memory and with
 * OpenSSL for files. In the context, Update() gathers input into 64-byte blocks for Transform(),
 * and Final() sends the padding and the length through Update() as well. For files, the path form
 * only opens and closes the descriptor around the descriptor form. A failure there yields the text
 * "null", which cannot equal a 32-character digest.
 */
#include "common/base/hash.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/base/encoding.h"
#include "platform/files/fs.h"

namespace base {
namespace {

// One constant per step, indexed by the step number and not by the message word used in that step.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Row is the round, column the step modulo 4: step 17 is in round 1, column 1, and rotates by 9.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must be 1 to 31, as a shift by 32 would be undefined; the table above holds 4 to 23.
constexpr uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr size_t kReadChunk = 65536;

}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, count_{0, 0}, buffer_{} {}

void Md5::Transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    // Assembled low byte first whatever the host's byte order: 01 02 03 04 becomes 0x04030201.
    x[i] = uint32_t{block[i * 4]} | (uint32_t{block[i * 4 + 1]} << 8) | (uint32_t{block[i * 4 + 2]} << 16) |
           (uint32_t{block[i * 4 + 3]} << 24);
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int g;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        // The multipliers 5, 3 and 7 are odd, so each round uses each of the 16 words once. Here
        // step 16 takes word 1 and step 17 word 6.
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    // Computed before the variables move along, because it needs the old a and b.
    const uint32_t next = b + RotateLeft(a + f + kSine[i] + x[g], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  std::memset(x, 0, sizeof(x));
}

void Md5::Update(const void* data, uint32_t length) {
  const auto* input = static_cast<const uint8_t*>(data);
  // Bytes already waiting in the buffer: a count of 24 bits gives index 3.
  uint32_t index = (count_[0] >> 3) & 0x3F;
  const uint32_t bits_low = length << 3;
  count_[0] += bits_low;
  // A sum smaller than what was added has wrapped, so carry into the high word. The next line adds
  // the three top bits that the shift by 3 pushed out of the length.
  if (count_[0] < bits_low) ++count_[1];
  count_[1] += length >> 29;
  const uint32_t part = 64 - index;
  uint32_t i = 0;
  // Example: with 60 bytes waiting and 70 new ones, 4 complete the buffer, the next 64 are hashed
  // straight from the input and the last 2 are stored at the start of the buffer.
  if (length >= part) {
    std::memcpy(&buffer_[index], input, part);
    Transform(buffer_);
    // The 64-bit sum keeps i + 64 from wrapping when the length is close to 2^32.
    for (i = part; uint64_t{i} + 64 <= length; i += 64) Transform(&input[i]);
    index = 0;
  }
  if (length > i) std::memcpy(&buffer_[index], &input[i], length - i);
}

void Md5::Final(uint8_t digest[16]) {
  uint8_t bits[8];
  // The length must be saved first, since the padding below goes through Update() and raises the
  // count.
  for (int i = 0; i < 4; ++i) {
    bits[i] = static_cast<uint8_t>(count_[0] >> (8 * i));
    bits[i + 4] = static_cast<uint8_t>(count_[1] >> (8 * i));
  }
  const uint32_t index = (count_[0] >> 3) & 0x3F;
  // Pads to 56 bytes modulo 64, so that the 8 length bytes complete a block. Index 3 needs 53
  // bytes; index 56 has no room left and needs 64, the most there can be.
  const uint32_t pad_length = index < 56 ? 56 - index : 120 - index;
  static const uint8_t kPadding[64] = {0x80};
  Update(kPadding, pad_length);
  Update(bits, 8);
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) digest[i * 4 + k] = static_cast<uint8_t>(state_[i] >> (8 * k));
  }
  std::memset(state_, 0, sizeof(state_));
  std::memset(count_, 0, sizeof(count_));
  std::memset(buffer_, 0, sizeof(buffer_));
}

std::string Md5Hex(const void* data, int32_t length) {
  Md5 md5;
  if (length > 0 && data != nullptr) md5.Update(data, static_cast<uint32_t>(length));
  uint8_t digest[16];
  md5.Final(digest);
  return ToHexUpper(digest, sizeof(digest));
}

std::string FileMd5Hex(std::u16string_view path) {
  const int fd = platform::fs::Open(path, O_RDONLY);
  if (fd < 0) return "null";
  std::string md5 = DescriptorMd5Hex(fd);
  close(fd);
  return md5;
}

std::string DescriptorMd5Hex(int fd) {
  if (fd < 0) return "null";
  // The install job hashes every cached archive on every run: the file
  // path takes OpenSSL's tuned MD5 (same digest as the context above).
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Without a context ok is false, the read loop is skipped and the result is "null".
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<uint8_t> buffer(kReadChunk);
  off_t offset = 0;
  while (ok) {
    const ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
    if (n == 0) break;
    if (n < 0) {
      // Interrupted before any data: the offset has not moved, so the same chunk is read again.
      if (errno == EINTR) continue;
      ok = false;  // a read error ends the digest; it never matches
      break;
    }
    offset += n;
    ok = EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n)) == 1;
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length != 16) return "null";
  return ToHexUpper(digest, 16);
}

}  // namespace base
