/*
 * Streams a file through one incremental digest and returns it as hex text. The path functions
 * open the file themselves and then join the stream functions in HashStream, which picks a Hasher
 * by type, rewinds, feeds it block by block and finishes it. The caller's string is assigned only
 * once the digest is complete. MD5, SHA-1 and SHA-256 share one OpenSSL wrapper, while CRC-32 runs
 * on zlib.
 */
#include "teemo/file_hash.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace teemo {

namespace {

// High nibble first and two digits for each byte, so leading zeros survive: 0x0a gives "0a".
std::string ToHex(const unsigned char* data, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

class Hasher {
 public:
  // HashStream deletes its hasher through a base pointer; ~EvpHasher, which frees the OpenSSL
  // context, is reached only because this is virtual.
  virtual ~Hasher() = default;
  virtual bool update(const void* data, size_t length) = 0;
  virtual bool final(std::string& hex) = 0;
};

class EvpHasher : public Hasher {
 public:
  explicit EvpHasher(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    // A constructor has no result to return, so ok_ keeps the failure, and update() and final()
    // then refuse before touching the context.
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md, nullptr) == 1;
  }
  ~EvpHasher() override { EVP_MD_CTX_free(ctx_); }
  bool update(const void* data, size_t length) override { return ok_ && EVP_DigestUpdate(ctx_, data, length) == 1; }
  bool final(std::string& hex) override {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &length) != 1) return false;
    hex = ToHex(digest, length);
    return true;
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

class Crc32Hasher : public Hasher {
 public:
  bool update(const void* data, size_t length) override {
    // The running value goes in and comes out, so block boundaries don't affect the result.
    crc_ = crc32_z(crc_, static_cast<const Bytef*>(data), length);
    return true;
  }
  bool final(std::string& hex) override {
    hex = fmt::format("{:08x}", static_cast<uint32_t>(crc_));
    return true;
  }

 private:
  uLong crc_ = crc32_z(0L, Z_NULL, 0);
};

std::unique_ptr<Hasher> MakeHasher(int hash_type) {
  switch (hash_type) {
    case MD5:
      return std::make_unique<EvpHasher>(EVP_md5());
    case CRC32:
      return std::make_unique<Crc32Hasher>();
    case SHA1:
      return std::make_unique<EvpHasher>(EVP_sha1());
    case SHA256:
      return std::make_unique<EvpHasher>(EVP_sha256());
  }
  return nullptr;
}

int HashStream(int hash_type, File* stream, Options* options, std::string& out) {
  if (stream == nullptr || !stream->valid()) return CALCULATE_HASH_FAILED;
  std::unique_ptr<Hasher> hasher = MakeHasher(hash_type);
  // The type is tested before the seek, so an unknown type leaves the stream's position alone.
  if (!hasher || !stream->seek(0)) return CALCULATE_HASH_FAILED;
  std::vector<unsigned char> block(kHashBlockSize);
  for (;;) {
    const int64_t n = stream->read(block.data(), block.size());
    if (n < 0) return CALCULATE_HASH_FAILED;  // a read error is not the end of the file
    if (n == 0) break;
    // Looked at only after a read that brought data, so a stop set while the last block is being
    // hashed still ends in SUCCESSED.
    if (options != nullptr && options->stop_event && options->stop_event->isSet()) return CANCELED;
    // Only the n bytes just read count: a 150000-byte file arrives as 65536, 65536 and 18928 when
    // no read falls short.
    if (!hasher->update(block.data(), static_cast<size_t>(n))) return CALCULATE_HASH_FAILED;
  }
  std::string hex;
  if (!hasher->final(hex)) return CALCULATE_HASH_FAILED;
  out = std::move(hex);
  return SUCCESSED;
}

int HashPath(int hash_type, const std::string& path, Options* options, std::string& out) {
  File file = OpenFile(path, "rb");
  if (!file) return CALCULATE_HASH_FAILED;
  return HashStream(hash_type, &file, options, out);
}

}  // namespace

int GetFileMD5(const std::string& path, Options* options, std::string& out) {
  return HashPath(MD5, path, options, out);
}
int GetFileMD5(File* stream, Options* options, std::string& out) { return HashStream(MD5, stream, options, out); }
int GetFileCRC32(const std::string& path, Options* options, std::string& out) {
  return HashPath(CRC32, path, options, out);
}
int GetFileCRC32(File* stream, Options* options, std::string& out) { return HashStream(CRC32, stream, options, out); }
int GetFileSHA1(const std::string& path, Options* options, std::string& out) {
  return HashPath(SHA1, path, options, out);
}
int GetFileSHA1(File* stream, Options* options, std::string& out) { return HashStream(SHA1, stream, options, out); }
int GetFileSHA256(const std::string& path, Options* options, std::string& out) {
  return HashPath(SHA256, path, options, out);
}
int GetFileSHA256(File* stream, Options* options, std::string& out) { return HashStream(SHA256, stream, options, out); }

int GetFileHash(int hash_type, File* stream, Options* options, std::string& out) {
  return HashStream(hash_type, stream, options, out);
}
int GetFileHash(int hash_type, const std::string& path, Options* options, std::string& out) {
  // Makes a hasher just to test the type, so an unknown one fails before the file is opened.
  if (!MakeHasher(hash_type)) return CALCULATE_HASH_FAILED;
  return HashPath(hash_type, path, options, out);
}

}  // namespace teemo
