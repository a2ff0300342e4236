// The tag/type binary encoding of the report protocol: byte lists, the
// output stream (writer) and the input stream (reader).
//
// Every field begins with a head carrying its tag (0-255) and type code
// (0-15): one byte (tag << 4 | type) for tags below 15, else 0xF0 | type and
// the tag byte. What follows the head depends on the type (see Type). The
// writer always picks an integer's smallest form; the reader accepts any
// form that holds the asked width.
//
// Every operation returns a result code: kOk, kMalformed (the input stream's
// error() says why, cut to 31 characters), kNoMemory (an allocation failed or
// an argument cannot be encoded). kAbsent is used between the reader's own
// steps only: an optional field that is absent makes the read return kOk and
// leaves its target untouched.
//
// The reader treats its input as hostile: positions are size_t and every read
// checks the bytes that remain before it moves; a length or count that
// announces more than remains fails before anything is allocated; nesting of
// maps, lists and structs is limited to kMaxDepth. No input loops, overruns
// or exhausts the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace codec {

inline constexpr int kOk = 0;
inline constexpr int kMalformed = -3;
inline constexpr int kNoMemory = -5;
inline constexpr int kAbsent = -6;

// Type codes of a field head. They are the wire format: do not renumber.
enum Type : uint8_t {
  kInt8 = 0,          // 1 byte, two's complement
  kInt16 = 1,         // 2 bytes, big-endian
  kInt32 = 2,         // 4 bytes, big-endian
  kInt64 = 3,         // 8 bytes, big-endian
  kFloat = 4,         // 4 bytes; never written, skipped
  kDouble = 5,        // 8 bytes; never written, skipped
  kShortString = 6,   // 1 length byte, the bytes
  kLongString = 7,    // 4-byte big-endian length, the bytes
  kMap = 8,           // count (integer, tag 0), then key (tag 0) and value (tag 1) per entry
  kList = 9,          // count (integer, tag 0), then the elements
  kStructBegin = 10,  // the struct's fields follow, up to the matching kStructEnd
  kStructEnd = 11,
  kZero = 12,      // the value 0 of any integer width, nothing follows
  kByteList = 13,  // 0x00 (an element head), length (integer, tag 0), the bytes
};

// Strings above this many bytes are refused by the reader.
inline constexpr uint32_t kMaxStringSize = 100 * 1024 * 1024;
// Deepest nesting of maps, lists and structs the reader follows.
inline constexpr int kMaxDepth = 32;

// Bytes of a string, byte list or encoded output. std::string keeps a zero
// byte after the data that the length does not count.
using ByteBuffer = std::string;

// A list of byte strings with a type-name text ("string", "list<char>",
// "event.EventRecord"): list elements, or a map's keys or values.
class ByteStringList {
 public:
  explicit ByteStringList(std::string type_name = "string") : type_name_(std::move(type_name)) {}

  const std::string& type_name() const { return type_name_; }
  size_t count() const { return offsets_.size() - 1; }
  std::string_view at(size_t i) const {
    return std::string_view(data_).substr(offsets_[i], offsets_[i + 1] - offsets_[i]);
  }
  size_t used() const { return data_.size(); }
  void Append(std::string_view bytes);
  void Clear();

 private:
  std::string type_name_;
  std::vector<size_t> offsets_{0};  // element i spans offsets_[i] to offsets_[i + 1]
  std::string data_;
};

// A map of strings: keys typed "string", values typed by the name given
// ("string", or "list<char>" for byte-list values). Entries keep the order in
// which they were added. A map filled by InputStream::ReadStringMap holds each
// key and value as its encoded field, head included (see DecodeStringMap).
struct StringMap {
  explicit StringMap(std::string value_type = "string") : keys("string"), values(std::move(value_type)) {}
  size_t count() const { return keys.count(); }
  void Add(std::string_view key, std::string_view value) {
    keys.Append(key);
    values.Append(value);
  }
  void Clear() {
    keys.Clear();
    values.Clear();
  }
  bool byte_values() const { return values.type_name() == "list<char>"; }

  ByteStringList keys;
  ByteStringList values;
};

class Record;

class OutputStream {
 public:
  const ByteBuffer& buffer() const { return buffer_; }
  ByteBuffer Take() { return std::move(buffer_); }

  int WriteHead(uint8_t type, uint8_t tag);
  int WriteChar(int8_t value, uint8_t tag);
  int WriteShort(int16_t value, uint8_t tag);
  int WriteInt32(int32_t value, uint8_t tag);
  int WriteInt64(int64_t value, uint8_t tag);
  // Type 6 below 256 bytes, else type 7.
  int WriteString(std::string_view bytes, uint8_t tag);
  // A bare length: one byte below 256, else four bytes big-endian.
  int WriteLength(size_t length);
  // Keys as strings at tag 0; values as strings, or byte lists for a map of
  // byte-list values, at tag 1.
  int WriteStringMap(const StringMap& map, uint8_t tag);
  int WriteBytes(std::string_view bytes, uint8_t tag);
  // A list of already encoded elements (each written as it stands).
  int WriteList(const ByteStringList& elements, uint8_t tag);
  // 0x0A, the record's fields, 0x0B.
  int WriteStruct(const Record& record);
  int WriteRaw(std::string_view bytes);

 private:
  ByteBuffer buffer_;
};

class InputStream {
 public:
  struct Head {
    uint8_t type = 0;
    uint8_t tag = 0;
    size_t length = 0;  // 1 or 2 bytes
  };

  int SetBuffer(std::string_view bytes);
  size_t position() const { return pos_; }
  size_t remaining() const { return buffer_.size() - pos_; }
  const std::string& error() const { return error_; }

  // The head at the position, without moving.
  int PeekHead(Head& head);
  // Moves to the field with the tag: kOk there (found true), kOk with found
  // false at a higher tag, a struct end or the end of the input.
  int SkipToTag(uint8_t tag, bool& found);
  // Skips the value of a field whose head was just read.
  int SkipField(uint8_t type);
  // Skips past the struct end matching a struct begin just read.
  int SkipToStructEnd();
  // SkipToTag and moves past the head: kOk with the field's type, kAbsent
  // for a missing optional field, kMalformed for a missing required one.
  int FindField(uint8_t tag, bool required, uint8_t& type);

  int ReadChar(int8_t& out, uint8_t tag);  // always optional
  int ReadShort(int16_t& out, uint8_t tag, bool required);
  int ReadInt32(int32_t& out, uint8_t tag, bool required);
  int ReadInt64(int64_t& out, uint8_t tag);  // always required
  int ReadString(ByteBuffer& out, uint8_t tag, bool required);
  // Keeps each entry's key and value as encoded fields (head included).
  int ReadStringMap(StringMap& out, uint8_t tag, bool required);
  int ReadBytes(ByteBuffer& out, uint8_t tag);  // always required
  // The list at the tag, each element kept encoded (head included).
  int ReadStructList(ByteStringList& out, uint8_t tag = 4);
  // The struct at tag 0, read by the record.
  int ReadStruct(Record& record);

 private:
  int Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int Overflow();
  bool Have(size_t n) const { return n <= buffer_.size() - pos_; }
  int ReadBigEndian(size_t size, uint64_t& out);
  int ReadInteger(uint8_t type, int64_t& out);
  int SkipValue(uint8_t type, uint8_t tag, int depth);
  int SkipStructBody(int depth, size_t* end_head);
  int ReadCount(int32_t& count);

  ByteBuffer buffer_;
  size_t pos_ = 0;
  std::string error_;
  Head last_;
};

// The entries of a map filled by ReadStringMap, decoded: each key a string
// field, each value a string or byte-list field. kMalformed when an entry is
// not such a field; error, when given, then receives the reader's text.
int DecodeStringMap(const StringMap& map, std::vector<std::pair<std::string, std::string>>& out,
                    std::string* error = nullptr);

// A record of the protocol: its type name and its two operations. Write puts
// the fields in ascending tag order and stops at the first failure; Read reads
// them from a stream positioned at the first field.
class Record {
 public:
  virtual ~Record() = default;
  virtual const char* type_name() const = 0;
  virtual int Write(OutputStream& out) const = 0;
  virtual int Read(InputStream& in) = 0;
};

}  // namespace codec
