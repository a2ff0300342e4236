/*
 * Converts text between UTF-8, UTF-16 and the machine's ANSI code page, and renders bytes as hex,
 * percent-encoding, Base64 or GUID text. The ANSI functions use UTF-8 as the hub: wide text
 * becomes UTF-8 first and then passes through iconv to the code page, and the way back runs in
 * reverse. AnsiCodePage is asked on each conversion, so no code page is cached here. When iconv
 * does not know the code page, the text is treated as UTF-8 and no error is raised.
 */
#include "common/base/encoding.h"

#include <errno.h>
#include <fmt/format.h>
#include <iconv.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "platform/machine/machine.h"
#include "platform/machine/text.h"

namespace base {
namespace {

constexpr int kUtf8CodePage = 65001;

// Length of the UTF-8 sequence that starts with the lead byte b (the input
// is well-formed here: it came out of WideToUtf8).
size_t SequenceLength(unsigned char b) {
  // The ranges rely on b being a lead byte: 0xC3 gives 2, 0xE4 gives 3 and 0xF0 gives 4.
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// iconv from UTF-8 to "CP<code_page>"; nullopt when the host has no such
// conversion.
std::optional<std::string> ConvertToCodePage(const std::string& utf8, int code_page) {
  const std::string target = fmt::format("CP{}", code_page);
  iconv_t cd = iconv_open(target.c_str(), "UTF-8");
  // iconv_open reports failure as -1 cast to its handle type, so a null check would miss it.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(utf8.size());
  char buffer[1024];
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  // iconv itself advances in and shrinks in_left, so each pass resumes where the previous one
  // stopped.
  while (in_left > 0) {
    char* o = buffer;
    size_t o_left = sizeof(buffer);
    const size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    // Output written before a failure still counts, so it is appended before the result is
    // examined.
    out.append(buffer, static_cast<size_t>(o - buffer));
    if (rc != static_cast<size_t>(-1)) continue;
    // A full buffer is no fault of the text: it has just been emptied into out, and the next pass
    // goes on.
    if (errno == E2BIG) continue;
    // A character this code page cannot hold (or a cut sequence): the
    // code page's default character stands in for it.
    out.push_back('?');
    // Skips the whole character, so it yields one "?" and not one per byte: the three bytes of
    // U+4E2D become a single "?" in code page 1252. The minimum keeps in_left from wrapping below
    // zero on a cut sequence.
    const size_t skip = std::min(in_left, SequenceLength(static_cast<unsigned char>(*in)));
    in += skip;
    in_left -= skip;
  }
  // Flush any shift state of stateful encodings.
  char* o = buffer;
  size_t o_left = sizeof(buffer);
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buffer, static_cast<size_t>(o - buffer));
  iconv_close(cd);
  return out;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of an alphabet character, or -1 for any other. "=" gives -1 too, which is
// how Base64Decode refuses padding in the wrong place.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// iconv from "CP<code_page>" to UTF-8; a byte the code page cannot decode
// becomes U+FFFD. nullopt when the host has no such conversion.
std::optional<std::string> ConvertFromCodePage(std::string_view bytes, int code_page) {
  const std::string source = fmt::format("CP{}", code_page);
  iconv_t cd = iconv_open("UTF-8", source.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  char buffer[1024];
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buffer;
    size_t o_left = sizeof(buffer);
    const size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, static_cast<size_t>(o - buffer));
    // errno means something only after a -1, hence the order of the two tests.
    if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
    // One byte is given up and decoding tries again at the next. For a lead byte at the very end
    // of the input this gives one U+FFFD and ends the loop.
    out.append("\xEF\xBF\xBD");
    ++in;
    --in_left;
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::u16string Utf8ToWide(std::string_view utf8) { return platform::text::Utf8ToUtf16(utf8); }

std::string WideToUtf8(std::u16string_view wide) { return platform::text::Utf16ToUtf8(wide); }

int AnsiCodePage() {
  const nlohmann::json facts = platform::machine::Facts();
  const auto it = facts.find("ansi_code_page");
  if (it == facts.end() || !it->is_number_integer()) return kUtf8CodePage;
  const int64_t cp = it->get<int64_t>();
  // Range-checked as a 64-bit value before the cast, so an oversized number cannot wrap into a
  // plausible code page.
  if (cp <= 0 || cp > 65535) return kUtf8CodePage;
  return static_cast<int>(cp);
}

std::string WideToAnsi(std::u16string_view wide) {
  std::string utf8 = WideToUtf8(wide);
  const int code_page = AnsiCodePage();
  if (code_page == kUtf8CodePage || utf8.empty()) return utf8;
  if (auto converted = ConvertToCodePage(utf8, code_page)) return std::move(*converted);
  return utf8;
}

std::u16string AnsiToWide(std::string_view bytes) {
  const int code_page = AnsiCodePage();
  if (code_page == kUtf8CodePage || bytes.empty()) return Utf8ToWide(bytes);
  // Without a converter the bytes are read as UTF-8, which is what WideToAnsi returns in the same
  // case, so text survives the round trip.
  if (auto converted = ConvertFromCodePage(bytes, code_page)) return Utf8ToWide(*converted);
  return Utf8ToWide(bytes);
}

std::string ToHexUpper(const void* data, size_t size) {
  // Unsigned bytes keep both table indexes within 0 to 15; a negative char shifted right would
  // index before the table.
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string ToHexUpper(std::string_view bytes) { return ToHexUpper(bytes.data(), bytes.size()); }

std::string UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0x0F]);
    }
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Adding to i avoids size() - 3, which would wrap around for inputs shorter than three bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  // One or two bytes are left; they fill the top of the 24-bit group and the missing bits stay
  // zero. "fo" gives 0x666F00, whose sextets 25, 38 and 60 print as "Zm8", followed by one "=".
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last_group = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group; elsewhere "=" goes to Base64Value
    // and fails.
    if (last_group && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = 0;
      // Padded positions add zero bits: "Zg==" gives 0x660000, and with pad 2 only the byte 0x66,
      // "f", is written.
      if (k < 4 - static_cast<size_t>(pad)) {
        d = Base64Value(text[i + k]);
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

std::string NewGuidString() {
  unsigned char b[16] = {};
  size_t got = 0;
  while (got < sizeof(b)) {
    // getrandom may deliver fewer bytes than asked for, so the loop continues behind those already
    // received.
    const ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Also clears bytes from earlier passes, so a failure cannot leave a half-random GUID.
      std::memset(b, 0, sizeof(b));
      got = sizeof(b);
      break;
    }
    got += static_cast<size_t>(n);
  }
  // The version and variant bits are skipped for all-zero bytes; setting them would spoil the
  // all-zero GUID that signals failure.
  const bool random = std::any_of(std::begin(b), std::end(b), [](unsigned char c) { return c != 0; });
  if (random) {
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  }
  // Widened before shifting, because a byte of 0x80 or more shifted by 24 does not fit an int. The
  // first byte ends up highest, so the text shows the bytes in array order.
  const uint32_t data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  const unsigned data2 = (unsigned{b[4]} << 8) | b[5];
  const unsigned data3 = (unsigned{b[6]} << 8) | b[7];
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", data1, data2, data3,
                     b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace base
