/*
 * Does the cryptography on the collector's side: RSA key pairs kept with their public PEM, session
 * keys recovered from Base64 envelopes, AES-128-CBC and gzip. A request passes through
 * OpenEnvelope, AesDecrypt and Gunzip in that order, an answer through Gzip and then AesEncrypt.
 * OpenSSL and zlib failures come back as nullopt, a null pointer or an empty PEM. Threads share
 * the process-wide pair and each pair's map of opened envelopes, both guarded by a mutex, while
 * the deflate stream belongs to one thread.
 */
#include "testing/fake_collector/collector_crypto.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <mutex>

namespace fake_collector {
namespace {

std::optional<std::string> Aes(bool encrypt, std::string_view key, std::string_view in) {
  // The key is passed as the IV too; an AES-128 key and a CBC block are both 16 bytes, so one
  // length check covers both.
  if (key.size() != 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // PKCS#7 adds 1 to 16 bytes, so the output may need one block more than the input: 16 bytes
  // encrypt to 32, and so do 20.
  std::string out(in.size() + 16, '\0');
  int n = 0, last = 0;
  const bool ok =
      EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k, k, encrypt ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  // Update writes n bytes and Final the last block after them; on decryption the removed padding
  // makes the sum smaller than the input.
  out.resize(static_cast<size_t>(n + last));
  return out;
}

}  // namespace

std::shared_ptr<const KeyPair> KeyPair::Generate() {
  std::shared_ptr<KeyPair> pair(new KeyPair);
  pair->key_ = EVP_RSA_gen(1024);
  if (pair->key_ == nullptr) return nullptr;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_PUBKEY(bio, pair->key_) != 1) {
    // BIO_free accepts null, so this serves both failures; the key itself is freed by the pair's
    // destructor.
    BIO_free(bio);
    return nullptr;
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The data still belongs to the BIO, so it has to be copied before BIO_free.
  pair->public_pem_.assign(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pair;
}

namespace {

std::string PublicPem(EVP_PKEY* key) {
  std::string pem;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio != nullptr && PEM_write_bio_PUBKEY(bio, key) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(size));
  }
  BIO_free(bio);
  return pem;
}

}  // namespace

std::shared_ptr<const KeyPair> KeyPair::FromPrivatePem(std::string_view pem) {
  // The BIO reads the caller's bytes in place without copying them, so pem must stay alive until
  // the key is read.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  std::shared_ptr<KeyPair> pair(new KeyPair);
  pair->key_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (pair->key_ == nullptr) return nullptr;
  pair->public_pem_ = PublicPem(pair->key_);
  if (pair->public_pem_.empty()) return nullptr;
  return pair;
}

std::string KeyPair::private_key_pem() const {
  std::string pem;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio != nullptr && PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(size));
  }
  BIO_free(bio);
  return pem;
}

std::shared_ptr<const KeyPair> KeyPair::ForProcess() {
  static std::mutex mutex;
  static std::shared_ptr<const KeyPair> pair;
  // Held while the pair is generated, so that simultaneous first calls get the same one. A failed
  // generation leaves the pointer null and the next call tries again.
  std::lock_guard lock(mutex);
  if (!pair) pair = Generate();
  return pair;
}

KeyPair::~KeyPair() { EVP_PKEY_free(key_); }

// Looks the Base64 text up first and decrypts only on a miss. The lock is released during the RSA
// work, so two threads may open the same envelope at once; emplace then keeps the first entry.
// Failures are not remembered.
std::optional<std::string> KeyPair::OpenEnvelope(std::string_view base64) const {
  {
    std::lock_guard lock(opened_mutex_);
    if (const auto it = opened_.find(base64); it != opened_.end()) return it->second;
  }
  const std::optional<std::string> cipher = Base64Decode(base64);
  if (!cipher) return std::nullopt;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
  if (ctx == nullptr) return std::nullopt;
  std::string plain(256, '\0');
  // Goes in as the room available and comes back as the length of the plain text. A 1024-bit key
  // yields at most 128 bytes, well within 256.
  size_t size = plain.size();
  const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(plain.data()), &size,
                                   reinterpret_cast<const unsigned char*>(cipher->data()), cipher->size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::nullopt;
  plain.resize(size);
  std::lock_guard lock(opened_mutex_);
  // A full map is emptied as a whole; losing an entry costs only another decryption.
  if (opened_.size() >= kOpenedLimit) opened_.clear();
  opened_.emplace(base64, plain);
  return plain;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that "=" padding stands for.
  size_t size = static_cast<size_t>(n);
  // "TQ==" decodes to a count of 3, less 2 leaves 1 byte; "TWE=" gives 3 less 1, so 2 bytes.
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

std::optional<std::string> AesEncrypt(std::string_view key, std::string_view plain) { return Aes(true, key, plain); }

std::optional<std::string> AesDecrypt(std::string_view key, std::string_view cipher) {
  // PKCS#7 pads even empty text to a full block, so valid cipher text is never empty and is a
  // whole number of blocks.
  if (cipher.empty() || cipher.size() % 16 != 0) return std::nullopt;
  return Aes(false, key, cipher);
}

namespace {

// One deflate stream per thread, reset for each answer: a stream is about
// 400 KiB, and making one per answer cost the collector its heap's growth
// and page faults every time.
struct ThreadDeflater {
  z_stream stream{};
  bool ready = false;
  // Window bits of 31 are 15, the largest window, plus 16, which asks zlib for a gzip header and
  // trailer.
  ThreadDeflater() { ready = deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~ThreadDeflater() {
    if (ready) deflateEnd(&stream);
  }
};

}  // namespace

std::optional<std::string> Gzip(std::string_view bytes) {
  thread_local ThreadDeflater deflater;
  // The reset keeps the allocated memory but sets total_out back to 0, which the resize below
  // relies on.
  if (!deflater.ready || deflateReset(&deflater.stream) != Z_OK) return std::nullopt;
  z_stream& stream = deflater.stream;
  // With room for the worst case, one deflate call with Z_FINISH can complete the stream; any
  // result but Z_STREAM_END is a failure.
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> Gunzip(std::string_view bytes) {
  z_stream stream{};
  if (inflateInit2(&stream, 31) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  int rc = Z_OK;
  char chunk[4096];
  // The size limit stops a small input from growing without bound: past 64 MiB the loop ends with
  // rc still Z_OK, and the result is nullopt.
  while (rc == Z_OK && out.size() < (64u << 20)) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc == Z_OK || rc == Z_STREAM_END) out.append(chunk, sizeof chunk - stream.avail_out);
    // Input used up with room left in the chunk means the stream is cut short. A full chunk goes
    // round again, since inflate may hold more output.
    if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) break;
  }
  // Bytes after the gzip trailer, a second gzip member included, make the input invalid.
  const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace fake_collector
