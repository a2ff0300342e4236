/*
 * Turns report data into the form it is sent in and back: values are escaped, text is packed with
 * gzip, padded blocks are encrypted with AES-128 in CBC mode, and a short text can be encrypted
 * under an RSA public key. The functions share no state apart from one deflate stream for each
 * thread. The AES calls neither add nor remove padding, so plain text of any length goes through
 * PadPkcs7 first. Failure is told by the return value, or by an empty string where the result is
 * the text itself.
 */
#include "farsel_sdk/src/report/pack/crypto.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

namespace codec {
namespace {

// Used for both directions, so GzipDecompress takes the gzip form alone and refuses a bare zlib
// stream.
constexpr int kGzipWindowBits = 15 + 16;  // 15-bit window, gzip wrapper
// The step by which the compressor's output grows if it has to, and the size of the decompressor's
// buffer.
constexpr size_t kChunk = 16 * 1024;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

bool AesCbc(bool encrypt, std::string_view key, std::string_view in, std::string& out) {
  // The lengths go to OpenSSL as int, and the limit leaves one block to spare. With padding off, a
  // partial block could not be finished, so it is refused here.
  if (key.size() != kAesBlock || in.size() % kAesBlock != 0 || in.size() > INT_MAX - kAesBlock) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  // The key is its own initialisation vector: the server derives both from
  // the one session key it receives.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key_bytes, key_bytes, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return false;
  }
  try {
    // Sized up front because the output is exactly as long as the input. This overwrites out
    // before the input is read, so in must not be a view of out.
    out.assign(in.size(), '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  int written = 0;
  int final_len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &written, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + written, &final_len) != 1 ||
      static_cast<size_t>(written) + static_cast<size_t>(final_len) != in.size()) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace

std::string EscapeValue(std::string_view value) {
  // The value ends at its first zero byte; without one, find gives npos and the whole value stays.
  value = value.substr(0, value.find('\0'));
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\n':
      case '\r':
        out += ' ';
        break;
      case '&':
        out += "%26";
        break;
      case '+':
        out += "%2B";
        break;
      case '=':
        out += "%3D";
        break;
      case '|':
        out += "%7C";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

namespace {

// A deflate stream kept per thread and reset for each use: making one
// allocates about 270 KiB, above malloc's mapping threshold, so a stream per
// event meant a fresh mapping to zero-fill and unmap every time, and each
// unmapping interrupted every processor running the program's threads.
class Deflater {
 public:
  Deflater() {
    // If this fails, ready_ stays false and every later Take on this thread gives null.
    ready_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The stream at its start, or null.
  z_stream* Take() {
    if (!ready_) return nullptr;
    if (deflateReset(&stream_) != Z_OK) {
      // The stream is given up for good; clearing ready_ keeps the destructor from ending it a
      // second time.
      deflateEnd(&stream_);
      ready_ = false;
      return nullptr;
    }
    return &stream_;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace

bool GzipCompress(std::string_view in, std::string& out) {
  // zlib counts its input in an unsigned int, so a longer text would be cut by the cast below.
  if (in.size() > UINT_MAX) return false;
  thread_local Deflater deflater;
  z_stream* stream = deflater.Take();
  if (stream == nullptr) return false;
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream->avail_in = static_cast<uInt>(in.size());
  std::string result;
  int rc = Z_OK;
  try {
    // Room for the whole output at once, as a rule: the input plus zlib's
    // bound for stored blocks and the gzip wrapper.
    result.resize(deflateBound(stream, static_cast<uLong>(in.size())));
    size_t used = 0;
    // With Z_FINISH, Z_OK means that the output space ran out before the end, so the loop offers
    // more until the stream's end is written.
    while (rc != Z_STREAM_END) {
      if (used == result.size()) result.resize(result.size() + kChunk);
      stream->next_out = reinterpret_cast<Bytef*>(result.data() + used);
      // The space offered is capped for the same reason as the input; used then moves on by what
      // was really written, and the next round offers the rest.
      stream->avail_out = static_cast<uInt>(std::min<size_t>(result.size() - used, UINT_MAX));
      const uInt before = stream->avail_out;
      rc = deflate(stream, Z_FINISH);
      if (rc != Z_OK && rc != Z_STREAM_END) break;
      used += before - stream->avail_out;
    }
    result.resize(used);
  } catch (const std::bad_alloc&) {
    rc = Z_MEM_ERROR;
  }
  // The stream outlives this call, so it must not keep pointing at the caller's text or at result.
  stream->next_in = nullptr;
  stream->next_out = nullptr;
  if (rc != Z_STREAM_END) return false;
  // The output is replaced only on success; a failed call leaves out as it was.
  out = std::move(result);
  return true;
}

int GzipDecompress(std::string_view in, std::string& out, size_t max_out) {
  if (in.size() > UINT_MAX) return -1;
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) return -1;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  std::string result;
  int rc = Z_OK;
  try {
    unsigned char chunk[kChunk];
    while (rc == Z_OK) {
      stream.next_out = chunk;
      stream.avail_out = sizeof chunk;
      rc = inflate(&stream, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) break;
      const size_t produced = sizeof chunk - stream.avail_out;
      // result never grows beyond max_out, so the subtraction cannot wrap. With a limit of 20000,
      // a first chunk of 16384 leaves 3616, and a full second chunk is refused before it is
      // appended.
      if (produced > max_out - result.size()) {
        rc = Z_BUF_ERROR;
        break;
      }
      result.append(reinterpret_cast<const char*>(chunk), produced);
      // Input used up before the stream's end: the stream was cut short, and
      // its check value (at the end) was never seen.
      if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) rc = Z_BUF_ERROR;
    }
  } catch (const std::bad_alloc&) {
    rc = Z_MEM_ERROR;
  }
  // Reached from every way out of the loop, the failed allocation included, so the stream's memory
  // is always released.
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) return -1;
  out = std::move(result);
  return 0;
}

std::string PadPkcs7(std::string_view bytes) {
  // Between 1 and a whole block, never 0: 13 bytes get three bytes of value 3, and 16 bytes get
  // sixteen of value 16. The last byte therefore always tells how much to remove.
  const size_t pad = kAesBlock - bytes.size() % kAesBlock;
  std::string out(bytes);
  out.append(pad, static_cast<char>(pad));
  return out;
}

bool AesCbcEncrypt(std::string_view key, std::string_view plain, std::string& out) {
  return AesCbc(true, key, plain, out);
}

// The result is as long as the cipher text and still carries whatever padding was added before
// encryption.
bool AesCbcDecrypt(std::string_view key, std::string_view cipher, std::string& out) {
  return AesCbc(false, key, cipher, out);
}

std::string Base64Encode(std::string_view bytes) {
  // The limit keeps both the input length and the text length, 4 characters for every 3 bytes
  // begun, within an int.
  if (bytes.empty() || bytes.size() > INT_MAX / 4 * 3 - 3) return {};
  // EVP_EncodeBlock writes the text and a terminating zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  if (n < 0) return {};
  // Drops the terminating zero, which n does not count.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string RsaPublicEncrypt(std::string_view public_key_pem, std::string_view text) {
  if (public_key_pem.empty() || public_key_pem.size() > INT_MAX) return {};
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return {};
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // The padding set below belongs to RSA, so a PEM key of another kind is turned away first.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return {};
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return {};
  }
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t length = 0;
  // Without an output buffer this only asks for the largest size needed. A text too long for the
  // key fails: PKCS #1 padding takes at least 11 bytes, so a 2048-bit key holds at most 245.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, text.size()) != 1) return {};
  std::string cipher(length, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &length, in, text.size()) != 1) {
    return {};
  }
  // The second call sets length to the bytes really written. For a 2048-bit key that is 256, which
  // become 344 Base64 characters.
  cipher.resize(length);
  return Base64Encode(cipher);
}

}  // namespace codec
