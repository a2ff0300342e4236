// The reader of the tag/type encoding. Every move checks the bytes that
// remain first (Have), so the position never passes the end of the input.
#include <cstdarg>
#include <cstdio>
#include <new>

#include "farsel_sdk/src/report/codec/codec.h"

namespace codec {
namespace {

// The stream keeps its error text in 32 bytes: longer texts are cut to 31
// characters.
constexpr size_t kErrorSize = 32;

}  // namespace

// Formats into a fixed buffer, where vsnprintf cuts and terminates the text, and returns
// kMalformed so that a caller can end with "return Fail(...)". The position stays where the
// failure met it.
int InputStream::Fail(const char* format, ...) {
  char text[kErrorSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  error_ = text;
  return kMalformed;
}

int InputStream::Overflow() {
  return Fail("buffer overflow when peekBuf, over %u.", static_cast<unsigned>(buffer_.size()));
}

// The stream works on its own copy, so the caller's bytes may go away afterwards. When the copy
// cannot be allocated, the former input, position and error text stay.
int InputStream::SetBuffer(std::string_view bytes) {
  try {
    buffer_.assign(bytes);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  pos_ = 0;
  error_.clear();
  return kOk;
}

int InputStream::PeekHead(Head& head) {
  if (!Have(1)) return Overflow();
  const auto first = static_cast<uint8_t>(buffer_[pos_]);
  head.type = first & 0x0F;
  // Below 0xF0 the high four bits are the tag, 0 to 14. From 0xF0 on they mark the long form and
  // the next byte is the tag: F6 14 is type 6 at tag 20.
  if (first < 0xF0) {
    head.tag = first >> 4;
    head.length = 1;
    return kOk;
  }
  if (!Have(2)) return Overflow();
  head.tag = static_cast<uint8_t>(buffer_[pos_ + 1]);
  head.length = 2;
  return kOk;
}

// Builds the value from the most significant byte down: 01 2C gives 1, then 1 * 256 + 44 = 300.
// With too few bytes neither the position nor out changes. size must not exceed 8, the bytes that
// out can hold.
int InputStream::ReadBigEndian(size_t size, uint64_t& out) {
  if (!Have(size)) return Overflow();
  out = 0;
  for (size_t i = 0; i < size; ++i) out = (out << 8) | static_cast<uint8_t>(buffer_[pos_ + i]);
  pos_ += size;
  return kOk;
}

// The value of an integer field of the given type, sign-extended.
int InputStream::ReadInteger(uint8_t type, int64_t& out) {
  // raw stays 0 when the bytes run out, so out is set to 0 beside the kMalformed result; the char,
  // short and 32-bit readers take the value into a local and store it once the result is kOk.
  uint64_t raw = 0;
  int rc = kOk;
  switch (type) {
    case kZero:
      out = 0;
      return kOk;
    case kInt8:
      rc = ReadBigEndian(1, raw);
      out = static_cast<int8_t>(raw);
      return rc;
    case kInt16:
      rc = ReadBigEndian(2, raw);
      out = static_cast<int16_t>(raw);
      return rc;
    case kInt32:
      rc = ReadBigEndian(4, raw);
      out = static_cast<int32_t>(raw);
      return rc;
    // Any other type is read as eight bytes, so callers must have checked the type first.
    default:
      rc = ReadBigEndian(8, raw);
      out = static_cast<int64_t>(raw);
      return rc;
  }
}

// Relies on fields in ascending tag order: lower tags are skipped for good, and a higher one ends
// the search with the position still at its head, ready for the read of that tag. A found field is
// also left with its head unread.
int InputStream::SkipToTag(uint8_t tag, bool& found) {
  found = false;
  while (remaining() > 0) {
    Head head;
    if (const int rc = PeekHead(head); rc != kOk) return rc;
    if (head.tag == tag) {
      found = true;
      return kOk;
    }
    if (head.tag > tag || head.type == kStructEnd) return kOk;
    pos_ += head.length;
    last_ = head;
    if (const int rc = SkipValue(head.type, head.tag, 0); rc != kOk) return rc;
  }
  return kOk;
}

int InputStream::FindField(uint8_t tag, bool required, uint8_t& type) {
  bool found = false;
  if (const int rc = SkipToTag(tag, found); rc != kOk) return rc;
  if (!found) return required ? Fail("require field not exist, tag: %d", tag) : kAbsent;
  Head head;
  if (const int rc = PeekHead(head); rc != kOk) return rc;
  pos_ += head.length;
  // Kept for SkipField, which is given just a type and takes the tag for its error texts from
  // here.
  last_ = head;
  type = head.type;
  return kOk;
}

int InputStream::SkipField(uint8_t type) { return SkipValue(type, last_.tag, 0); }

int InputStream::SkipToStructEnd() { return SkipStructBody(1, nullptr); }

// A count is an ordinary integer field at tag 0. No tag is lower, so this search has nothing to
// skip and does not lead back into SkipValue, where the depth would start again at 0.
int InputStream::ReadCount(int32_t& count) { return ReadInt32(count, 0, true); }

// depth: how many maps, lists and structs enclose the value.
int InputStream::SkipValue(uint8_t type, uint8_t tag, int depth) {
  uint64_t length = 0;
  switch (type) {
    case kInt8:
    case kInt16:
    case kInt32:
    case kInt64:
    case kFloat:
    case kDouble: {
      // Indexed by the type code, so the order must follow kInt8 to kDouble, 0 to 5.
      static constexpr size_t kSizes[] = {1, 2, 4, 8, 4, 8};
      if (!Have(kSizes[type])) return Overflow();
      pos_ += kSizes[type];
      return kOk;
    }
    case kShortString:
    case kLongString:
      if (const int rc = ReadBigEndian(type == kShortString ? 1 : 4, length); rc != kOk) return rc;
      // A length past the end fails here rather than leaving the position
      // beyond the input.
      if (!Have(length)) return Overflow();
      pos_ += length;
      return kOk;
    case kMap:
    case kList: {
      // Tested before the elements, since SkipValue calls itself for them and this bound ends the
      // recursion. The outermost list is entered with depth 0 and counts as 1; the 33rd inside one
      // another fails.
      if (depth + 1 > kMaxDepth) return Fail("nesting too deep, depth: %d", depth + 1);
      int32_t count = 0;
      if (const int rc = ReadCount(count); rc != kOk) return rc;
      // Every field takes at least one byte, so a count above what remains
      // is a lie; refusing it keeps a hostile count from running long.
      const size_t fields_per_entry = type == kMap ? 2 : 1;
      // The sign is tested first because the cast would turn -1 into a huge count. Dividing what
      // remains, rather than multiplying the count, cannot overflow: with 5 bytes left a map may
      // announce at most 2 entries.
      if (count < 0 || static_cast<size_t>(count) > remaining() / fields_per_entry) {
        return type == kMap ? Fail("invalid map, tag: %d, size: %d", tag, count)
                            : Fail("invalid size, tag: %d, type: %d, size: %d", tag, type, count);
      }
      for (size_t i = 0; i < static_cast<size_t>(count) * fields_per_entry; ++i) {
        Head head;
        if (const int rc = PeekHead(head); rc != kOk) return rc;
        pos_ += head.length;
        last_ = head;
        if (const int rc = SkipValue(head.type, head.tag, depth + 1); rc != kOk) return rc;
      }
      return kOk;
    }
    case kStructBegin:
      return SkipStructBody(depth + 1, nullptr);
    case kStructEnd:
    case kZero:
      return kOk;
    case kByteList: {
      Head element;
      // The head of the element type comes before the length: in 5D 00 00 02 01 02 the first 00 is
      // that head, 00 02 the length field and 01 02 the data.
      if (const int rc = PeekHead(element); rc != kOk) return rc;
      if (element.type != kInt8)
        return Fail("skipField with invalid type, type value: %d, %d.", kByteList, element.type);
      pos_ += element.length;
      int32_t size = 0;
      if (const int rc = ReadInt32(size, 0, true); rc != kOk) return rc;
      if (size < 0) return Fail("invalid size, tag: %d, type: %d, %d, size: %d", tag, kByteList, kInt8, size);
      if (!Have(static_cast<size_t>(size))) return Overflow();
      pos_ += static_cast<size_t>(size);
      return kOk;
    }
    default:
      return Fail("skipField with invalid type, type value:%d.", type);
  }
}

// Skips the fields of a struct whose begin head was just read, up to and
// including its matching end. nesting: the struct's own depth. end_head, when
// given, receives the position of that end head.
int InputStream::SkipStructBody(int nesting, size_t* end_head) {
  if (nesting > kMaxDepth) return Fail("nesting too deep, depth: %d", nesting);
  // Structs directly inside one another are counted in level instead of by recursion; maps and
  // lists among the fields go through SkipValue, which comes back here for structs they contain.
  int level = 1;
  for (;;) {
    Head head;
    if (const int rc = PeekHead(head); rc != kOk) return rc;
    const size_t head_at = pos_;
    pos_ += head.length;
    last_ = head;
    if (head.type == kStructBegin) {
      ++level;
      // nesting already counts the outer struct, for which level is 1, hence the minus 1: with
      // nesting 1 the second begin gives level 2 and depth 2.
      if (nesting + level - 1 > kMaxDepth) return Fail("nesting too deep, depth: %d", nesting + level - 1);
      continue;
    }
    if (head.type == kStructEnd) {
      if (--level > 0) continue;
      if (end_head != nullptr) *end_head = head_at;
      return kOk;
    }
    if (const int rc = SkipValue(head.type, head.tag, nesting + level - 1); rc != kOk) return rc;
  }
}

int InputStream::ReadChar(int8_t& out, uint8_t tag) {
  uint8_t type = 0;
  const int rc = FindField(tag, false, type);
  if (rc == kAbsent) return kOk;
  if (rc != kOk) return rc;
  // Wider forms are refused even when the value would fit: 01 00 05 is not accepted as a char.
  if (type != kInt8 && type != kZero) return Fail("read 'Char' type mismatch, tag: %d, get type: %d.", tag, type);
  int64_t value = 0;
  if (const int read = ReadInteger(type, value); read != kOk) return read;
  out = static_cast<int8_t>(value);
  return kOk;
}

int InputStream::ReadShort(int16_t& out, uint8_t tag, bool required) {
  uint8_t type = 0;
  const int rc = FindField(tag, required, type);
  if (rc == kAbsent) return kOk;
  if (rc != kOk) return rc;
  // The writer picks the smallest form, so a short of 5 arrives as one byte and must be accepted.
  // Wider forms are refused, which makes the cast below lossless.
  if (type != kInt8 && type != kInt16 && type != kZero) {
    return Fail("read 'Short' type mismatch, tag: %d, get type: %d.", tag, type);
  }
  int64_t value = 0;
  if (const int read = ReadInteger(type, value); read != kOk) return read;
  out = static_cast<int16_t>(value);
  return kOk;
}

int InputStream::ReadInt32(int32_t& out, uint8_t tag, bool required) {
  uint8_t type = 0;
  const int rc = FindField(tag, required, type);
  if (rc == kAbsent) return kOk;
  if (rc != kOk) return rc;
  if (type != kInt8 && type != kInt16 && type != kInt32 && type != kZero) {
    return Fail("read 'Int32' type mismatch, tag: %d, get type: %d.", tag, type);
  }
  int64_t value = 0;
  if (const int read = ReadInteger(type, value); read != kOk) return read;
  out = static_cast<int32_t>(value);
  return kOk;
}

int InputStream::ReadInt64(int64_t& out, uint8_t tag) {
  uint8_t type = 0;
  if (const int rc = FindField(tag, true, type); rc != kOk) return rc;
  // The integer types are the codes 0 to 3, so one comparison covers them; kZero, 12, is let
  // through by name.
  if (type > kInt64 && type != kZero) return Fail("read 'Int64' type mismatch, tag: %d, get type: %d.", tag, type);
  return ReadInteger(type, out);
}

int InputStream::ReadString(ByteBuffer& out, uint8_t tag, bool required) {
  uint8_t type = 0;
  const int rc = FindField(tag, required, type);
  if (rc == kAbsent) return kOk;
  if (rc != kOk) return rc;
  uint64_t length = 0;
  if (type == kShortString) {
    if (const int read = ReadBigEndian(1, length); read != kOk) return read;
  } else if (type == kLongString) {
    if (const int read = ReadBigEndian(4, length); read != kOk) return read;
    if (length > kMaxStringSize) {
      return Fail("invalid string size, tag: %d, size: %d", tag, static_cast<int32_t>(static_cast<uint32_t>(length)));
    }
  } else {
    return Fail("read 'string' type mismatch, tag: %d, get type: %d.", tag, type);
  }
  // Must come before the copy: assign would quietly take the shorter rest of the input, and the
  // position would then move past the end.
  if (!Have(length)) return Overflow();
  try {
    out.assign(buffer_, pos_, length);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  pos_ += length;
  return kOk;
}

int InputStream::ReadStringMap(StringMap& out, uint8_t tag, bool required) {
  uint8_t type = 0;
  const int rc = FindField(tag, required, type);
  if (rc == kAbsent) return kOk;
  if (rc != kOk) return rc;
  if (type != kMap) return Fail("read 'map' type mismatch, tag: %d, get type: %d.", tag, type);
  int32_t count = 0;
  if (const int read = ReadCount(count); read != kOk) return read;
  if (count < 0 || static_cast<size_t>(count) > remaining() / 2)
    return Fail("invalid map, tag: %d, size: %d", tag, count);
  try {
    // Cleared once the head and count are accepted, so an absent optional map leaves out as it
    // was. After a later failure out may hold a key without its value; use it only on kOk.
    out.Clear();
    for (int32_t i = 0; i < count; ++i) {
      for (ByteStringList* list : {&out.keys, &out.values}) {
        // Taken before the head, so the kept bytes form a complete field that a fresh stream can
        // read again. SkipValue finds where it ends; whether it is a string is left to
        // DecodeStringMap.
        const size_t start = pos_;
        Head head;
        if (const int read = PeekHead(head); read != kOk) return read;
        pos_ += head.length;
        last_ = head;
        if (const int read = SkipValue(head.type, head.tag, 1); read != kOk) return read;
        list->Append(std::string_view(buffer_).substr(start, pos_ - start));
      }
    }
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kOk;
}

int InputStream::ReadBytes(ByteBuffer& out, uint8_t tag) {
  uint8_t type = 0;
  if (const int rc = FindField(tag, true, type); rc != kOk) return rc;
  if (type != kByteList) return Fail("type mismatch, tag: %d, type: %d", tag, type);
  Head element;
  if (const int rc = PeekHead(element); rc != kOk) return rc;
  if (element.type != kInt8) return Fail("type mismatch, tag: %d, type: %d, %d", tag, kByteList, element.type);
  pos_ += element.length;
  int32_t size = 0;
  if (const int rc = ReadInt32(size, 0, true); rc != kOk) return rc;
  // A negative size must be turned away before the cast to size_t, which would make it huge.
  if (size < 0) return Fail("invalid size, tag: %d, type: %d, %d, size: %d", tag, kByteList, kInt8, size);
  if (!Have(static_cast<size_t>(size))) return Overflow();
  try {
    out.assign(buffer_, pos_, static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  pos_ += static_cast<size_t>(size);
  return kOk;
}

// Cuts the list into encoded pieces without asking that they be structs; that is checked when an
// element is handed to ReadStruct.
int InputStream::ReadStructList(ByteStringList& out, uint8_t tag) {
  uint8_t type = 0;
  if (const int rc = FindField(tag, true, type); rc != kOk) return rc;
  if (type != kList) return Fail("read 'vector' type mismatch, tag: %d, get type: %d.", tag, type);
  int32_t count = 0;
  if (const int rc = ReadCount(count); rc != kOk) return rc;
  if (count < 0 || static_cast<size_t>(count) > remaining()) {
    return Fail("invalid size, tag: %d, type: %d, size: %d", tag, kList, count);
  }
  try {
    out.Clear();
    for (int32_t i = 0; i < count; ++i) {
      const size_t start = pos_;
      Head head;
      if (const int rc = PeekHead(head); rc != kOk) return rc;
      pos_ += head.length;
      last_ = head;
      if (const int rc = SkipValue(head.type, head.tag, 1); rc != kOk) return rc;
      out.Append(std::string_view(buffer_).substr(start, pos_ - start));
    }
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kOk;
}

int InputStream::ReadStruct(Record& record) {
  uint8_t type = 0;
  if (const int rc = FindField(0, true, type); rc != kOk) return rc;
  if (type != kStructBegin) return Fail("read 'struct' type mismatch, tag: %d, get type: %d.", 0, type);
  // Two passes: the skip checks bounds and nesting and finds the end, then the record reads from a
  // stream of its own holding just the body. For 0A 06 00 0B start is 1 and end_head 3, so the
  // record sees 06 00. It cannot read into what follows, and the position here is already past the
  // end head, whatever the record leaves unread.
  const size_t start = pos_;
  size_t end_head = start;
  if (const int rc = SkipStructBody(1, &end_head); rc != kOk) return rc;
  InputStream fields;
  if (const int rc = fields.SetBuffer(std::string_view(buffer_).substr(start, end_head - start)); rc != kOk) return rc;
  const int rc = record.Read(fields);
  // The text is in the inner stream, which ends with this call, while the caller looks at this
  // one.
  if (rc != kOk) error_ = fields.error();
  return rc;
}

int DecodeStringMap(const StringMap& map, std::vector<std::pair<std::string, std::string>>& out, std::string* error) {
  out.clear();
  for (size_t i = 0; i < map.count(); ++i) {
    // A stream per field, as a kept key or value is a small input of its own, with the key's head
    // at tag 0 and the value's at tag 1.
    InputStream key_field;
    InputStream value_field;
    std::pair<std::string, std::string> entry;
    if (const int rc = key_field.SetBuffer(map.keys.at(i)); rc != kOk) return rc;
    if (const int rc = value_field.SetBuffer(map.values.at(i)); rc != kOk) return rc;
    if (const int rc = key_field.ReadString(entry.first, 0, true); rc != kOk) {
      if (error) *error = key_field.error();
      return rc;
    }
    // The map's declared value type chooses the reader, not the type in the bytes: a byte list in
    // a map typed "string" fails.
    const int rc =
        map.byte_values() ? value_field.ReadBytes(entry.second, 1) : value_field.ReadString(entry.second, 1, true);
    if (rc != kOk) {
      if (error) *error = value_field.error();
      return rc;
    }
    out.push_back(std::move(entry));
  }
  return kOk;
}

}  // namespace codec
