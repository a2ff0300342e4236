// The writer of the tag/type encoding.
#include <limits>
#include <new>

#include "farsel_sdk/src/report/codec/codec.h"

namespace codec {
namespace {

// T must be narrower than int64_t, so that both limits widen to it without loss: Fits<int8_t>
// accepts -128 and 127 but refuses 128.
template <typename T>
bool Fits(int64_t value) {
  return value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max();
}

// Fills from the last byte backwards, least significant first, and drops bits beyond size bytes:
// 300 in four bytes is 00 00 01 2C.
std::string BigEndian(uint64_t value, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[size - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

}  // namespace

// Elements lie back to back in data_, and the offset pushed is where the new one ends. After
// Clear, appending "ab" and then "" gives offsets 0, 2, 2, so an empty element still counts.
void ByteStringList::Append(std::string_view bytes) {
  data_.append(bytes);
  offsets_.push_back(data_.size());
}

void ByteStringList::Clear() {
  // The single 0 has to stay: it is where the first element starts.
  offsets_.assign(1, 0);
  data_.clear();
}

int OutputStream::WriteRaw(std::string_view bytes) {
  try {
    buffer_.append(bytes);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kOk;
}

// Type goes in the low four bits and tag in the high four, so a string at tag 3 starts with 36. A
// high half of F announces that the tag follows in its own byte, which is why tag 15 already needs
// the two-byte form.
int OutputStream::WriteHead(uint8_t type, uint8_t tag) {
  type &= 0x0F;
  if (tag < 15) {
    const char head = static_cast<char>((tag << 4) | type);
    return WriteRaw(std::string_view(&head, 1));
  }
  const char head[2] = {static_cast<char>(0xF0 | type), static_cast<char>(tag)};
  return WriteRaw(std::string_view(head, 2));
}

int OutputStream::WriteChar(int8_t value, uint8_t tag) {
  // Zero is a type of its own without payload, so a zero of any declared width takes just the
  // head.
  if (value == 0) return WriteHead(kZero, tag);
  if (const int rc = WriteHead(kInt8, tag); rc != kOk) return rc;
  const char byte = static_cast<char>(value);
  return WriteRaw(std::string_view(&byte, 1));
}

int OutputStream::WriteShort(int16_t value, uint8_t tag) {
  if (Fits<int8_t>(value)) return WriteChar(static_cast<int8_t>(value), tag);
  if (const int rc = WriteHead(kInt16, tag); rc != kOk) return rc;
  return WriteRaw(BigEndian(static_cast<uint16_t>(value), 2));
}

int OutputStream::WriteInt32(int32_t value, uint8_t tag) {
  if (Fits<int16_t>(value)) return WriteShort(static_cast<int16_t>(value), tag);
  if (const int rc = WriteHead(kInt32, tag); rc != kOk) return rc;
  return WriteRaw(BigEndian(static_cast<uint32_t>(value), 4));
}

// Each integer writer hands a value that fits to the next narrower one, so the type on the wire
// follows the value and not the field: 5 at tag 7 ends up as 70 05.
int OutputStream::WriteInt64(int64_t value, uint8_t tag) {
  if (Fits<int32_t>(value)) return WriteInt32(static_cast<int32_t>(value), tag);
  if (const int rc = WriteHead(kInt64, tag); rc != kOk) return rc;
  return WriteRaw(BigEndian(static_cast<uint64_t>(value), 8));
}

// The 256 limit must stay equal to the one in WriteString, whose head tells the reader whether one
// or four length bytes follow.
int OutputStream::WriteLength(size_t length) {
  if (length < 256) return WriteRaw(BigEndian(length, 1));
  if (length > std::numeric_limits<uint32_t>::max()) return kNoMemory;  // cannot be described
  return WriteRaw(BigEndian(length, 4));
}

int OutputStream::WriteString(std::string_view bytes, uint8_t tag) {
  // Checked before the head is written, so a refused string leaves nothing in the buffer.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return kNoMemory;
  if (const int rc = WriteHead(bytes.size() < 256 ? kShortString : kLongString, tag); rc != kOk) return rc;
  if (const int rc = WriteLength(bytes.size()); rc != kOk) return rc;
  return WriteRaw(bytes);
}

// One head describes all elements, then come the count as an integer at tag 0 and the bare bytes.
// An empty list at tag 6 is 6D 00 0C.
int OutputStream::WriteBytes(std::string_view bytes, uint8_t tag) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kNoMemory;
  if (const int rc = WriteHead(kByteList, tag); rc != kOk) return rc;
  if (const int rc = WriteHead(kInt8, 0); rc != kOk) return rc;  // the element head
  if (const int rc = WriteInt32(static_cast<int32_t>(bytes.size()), 0); rc != kOk) return rc;
  return WriteRaw(bytes);
}

int OutputStream::WriteStringMap(const StringMap& map, uint8_t tag) {
  if (map.count() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kNoMemory;
  if (const int rc = WriteHead(kMap, tag); rc != kOk) return rc;
  if (const int rc = WriteInt32(static_cast<int32_t>(map.count()), 0); rc != kOk) return rc;
  for (size_t i = 0; i < map.count(); ++i) {
    if (const int rc = WriteString(map.keys.at(i), 0); rc != kOk) return rc;
    const int rc = map.byte_values() ? WriteBytes(map.values.at(i), 1) : WriteString(map.values.at(i), 1);
    if (rc != kOk) return rc;
  }
  return kOk;
}

int OutputStream::WriteList(const ByteStringList& elements, uint8_t tag) {
  if (elements.count() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kNoMemory;
  if (const int rc = WriteHead(kList, tag); rc != kOk) return rc;
  if (const int rc = WriteInt32(static_cast<int32_t>(elements.count()), 0); rc != kOk) return rc;
  for (size_t i = 0; i < elements.count(); ++i) {
    // Elements must already carry their own heads, as WriteStruct output does.
    if (const int rc = WriteRaw(elements.at(i)); rc != kOk) return rc;
  }
  return kOk;
}

int OutputStream::WriteStruct(const Record& record) {
  // A separate stream keeps a record that fails halfway from leaving part of its fields here.
  OutputStream fields;
  if (const int rc = record.Write(fields); rc != kOk) return rc;
  if (const int rc = WriteHead(kStructBegin, 0); rc != kOk) return rc;
  if (const int rc = WriteRaw(fields.buffer()); rc != kOk) return rc;
  return WriteHead(kStructEnd, 0);
}

}  // namespace codec
