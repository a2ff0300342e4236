// The attribute packet: the plain body of a report server's response (after
// decryption and decompression). Bytes 0-3 hold the packet's length
// (big-endian; kept, not checked); from byte 4 its fields follow at top
// level. Tag 7 holds the attribute data: an optional map at tag 0 from string
// names to byte-list values. The attribute "detail" carries the server's
// common.ResponsePackage, encoded as a struct at tag 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "farsel_sdk/src/report/codec/codec.h"

namespace codec {

class AttributePacket {
 public:
  static constexpr std::string_view kDetail = "detail";

  // Reads the packet from a body: kMalformed for a body shorter than four
  // bytes or any field or attribute that does not read (error() says why).
  // No attribute map is no attributes.
  int Decode(std::string_view body);
  // The first attribute of that name: kOk with its bytes, or -1 when there is
  // none.
  int FindAttribute(std::string_view& value, std::string_view name = kDetail) const;

  const std::string& error() const { return error_; }

  uint32_t length = 0;
  int16_t field1 = 0;     // tag 1, required
  int8_t field2 = 0;      // tag 2
  int32_t field3 = 0;     // tag 3
  int32_t field4 = 0;     // tag 4, required
  ByteBuffer field5;      // tag 5, string, required
  ByteBuffer field6;      // tag 6, string, required
  ByteBuffer attributes;  // tag 7, byte list, required: the attribute data
  int32_t field8 = 0;     // tag 8
  StringMap field9;       // tag 9
  StringMap field10;      // tag 10
  ByteStringList keys{"string"};
  ByteStringList values{"list<char>"};

 private:
  int ReadAttributes();

  std::string error_;
};

}  // namespace codec
