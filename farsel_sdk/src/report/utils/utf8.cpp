// UTF-8 validation, counting and the UTF-8 / UTF-16 conversions.
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "farsel_sdk/src/report/utils/farselutils.h"

namespace utils {
namespace {

// Continuation bytes carry the bits 10xxxxxx, so 0x80 to 0xBF is the full range; ClassifyLead
// narrows it further for the second byte only.
bool IsContinuation(uint8_t byte) { return byte >= 0x80 && byte <= 0xBF; }

// Length of the sequence a lead byte announces and the range its second byte
// must fall in. 0 for a byte that cannot begin a sequence. `lenient` accepts
// the overlong leads C0 and C1 (the SDK's validity rule); the converters do
// not.
struct Lead {
  int length;
  uint8_t low;
  uint8_t high;
};

// The narrowed second-byte ranges do the checks a decoded value would otherwise need: E0 from A0
// and F0 from 90 exclude overlong forms, ED up to 9F excludes the surrogates D800 to DFFF, and F4
// up to 8F ends at U+10FFFF. For length 1 the range is unused.
Lead ClassifyLead(uint8_t b, bool lenient) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xC0 || b == 0xC1) return lenient ? Lead{2, 0x80, 0xBF} : Lead{0, 0, 0};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Decodes one code point at `pos`. Returns the number of bytes taken; on a
// malformed sequence `cp` is U+FFFD and the bytes taken are the maximal
// ill-formed subpart (at least one), so decoding resumes where a new
// sequence may begin.
size_t DecodeOne(std::string_view text, size_t pos, char32_t& cp) {
  // The cast matters where char is signed: 0xC3 would otherwise compare as a negative number.
  const auto at = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = at(pos);
  const Lead lead = ClassifyLead(b0, /*lenient=*/false);
  if (lead.length == 1) {
    cp = b0;
    return 1;
  }
  // Set before the checks, so each early return below reports a replacement; the real value is
  // stored only once the sequence is complete.
  cp = 0xFFFD;
  if (lead.length == 0) return 1;
  const size_t remaining = text.size() - pos;
  // Only the lead is consumed here, as the second byte may itself begin a sequence. ED A0 80
  // therefore gives three replacements: ED fails on A0, then A0 and 80 fail as leads.
  if (remaining < 2 || at(pos + 1) < lead.low || at(pos + 1) > lead.high) return 1;
  // Keeps the payload bits of the lead: for length 3 the mask is 0xFF >> 4 = 0x0F, so E2
  // contributes 2.
  char32_t value = b0 & (0xFF >> (lead.length + 1));
  value = (value << 6) | (at(pos + 1) & 0x3F);
  for (int i = 2; i < lead.length; ++i) {
    // The i bytes before the bad one were a good prefix and go together: E2 82 followed by z
    // returns 2, and z is decoded next.
    if (static_cast<size_t>(i) >= remaining || !IsContinuation(at(pos + i))) return static_cast<size_t>(i);
    value = (value << 6) | (at(pos + i) & 0x3F);
  }
  cp = value;
  return static_cast<size_t>(lead.length);
}

// Writes the shortest form, for example U+00E9 as C3 A9 (0xC0 | 3, 0x80 | 0x29). It does not check
// for surrogates, so callers must replace them first.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Accepts C0 80, which the converters below turn into two replacements, so a valid result does not
// mean that conversion keeps the text unchanged.
bool IsValidUtf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const Lead lead = ClassifyLead(static_cast<uint8_t>(text[pos]), /*lenient=*/true);
    if (lead.length == 0) return false;
    if (lead.length == 1) {
      ++pos;
      continue;
    }
    // Must come before the reads of the following bytes, which would otherwise run past the end of
    // a cut sequence.
    if (text.size() - pos < static_cast<size_t>(lead.length)) return false;
    const auto second = static_cast<uint8_t>(text[pos + 1]);
    if (second < lead.low || second > lead.high) return false;
    for (int i = 2; i < lead.length; ++i) {
      if (!IsContinuation(static_cast<uint8_t>(text[pos + i]))) return false;
    }
    pos += static_cast<size_t>(lead.length);
  }
  return true;
}

// Trusts the lead byte and checks nothing after it, so the count is meaningful for text that
// passed IsValidUtf8. A cut sequence such as E2 82 steps past the end and counts as one.
size_t CountCodePoints(std::string_view text) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<uint8_t>(text[pos]);
    if ((b & 0xF8) == 0xF0) {
      pos += 4;
    } else if ((b & 0xF0) == 0xE0) {
      pos += 3;
    } else if ((b & 0xE0) == 0xC0) {
      pos += 2;
    } else {
      pos += 1;
    }
    ++count;
  }
  return count;
}

Utf8String& Utf8String::operator=(const std::string& text) {
  // Checked before either field changes, so a throw leaves the old text and its count in step.
  if (!IsValidUtf8(text)) throw std::invalid_argument("Invalid UTF-8 string\n");
  text_ = text;
  code_points_ = CountCodePoints(text_);
  return *this;
}

Utf8String& Utf8String::operator=(const char* text) { return *this = std::string(text ? text : ""); }

std::u16string Utf8ToWide(std::string_view text) {
  std::u16string out;
  // Enough for the whole result: a unit needs at least one byte, and the pairs come from four
  // bytes.
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    pos += DecodeOne(text, pos, cp);
    // Above U+FFFF a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper bits
    // 0x3D give D83D and lower ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::u16string Utf8ToWide(const char* text, int length) {
  // A length of -1 reads up to the terminating zero; an explicit length may include zeros and must
  // not exceed the buffer.
  if (text == nullptr || length < -1) return {};
  return Utf8ToWide(length == -1 ? std::string_view(text) : std::string_view(text, static_cast<size_t>(length)));
}

std::string WideToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // an unpaired surrogate
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::string WideToUtf8(const char16_t* text, int length) {
  if (text == nullptr || length < -1) return {};
  return WideToUtf8(length == -1 ? std::u16string_view(text) : std::u16string_view(text, static_cast<size_t>(length)));
}

// Well-formed text comes out byte for byte, as decoding takes only shortest forms and encoding
// writes them. Malformed text may grow, since one bad byte becomes the three bytes EF BF BD.
std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    pos += DecodeOne(text, pos, cp);
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace utils
