// The records of the report protocol. Each knows its type name and writes its
// fields in ascending tag order / reads them back (codec::Record). Members
// are named by their tag where the protocol gives the field no use.
//
//   common.SocketRequestPackage   the request envelope, top level of a frame
//   common.RequestPackage         the request, compressed and encrypted into
//                                 the envelope's body
//   event.EventRecord             one event, as the request's only list element
//   common.SocketResponsePackage  the response envelope
//   common.ResponsePackage        the server's verdict, inside the response's
//                                 attribute packet (attribute_packet.h)
//
// Fields the reader demands are marked "required": a missing one fails the
// read with "require field not exist, tag: N". Tag numbers and types are the
// wire format: do not change them.
#pragma once

#include <cstdint>

#include "farsel_sdk/src/report/codec/codec.h"

namespace codec {

class EventRecord : public Record {
 public:
  static constexpr const char* kTypeName = "event.EventRecord";
  const char* type_name() const override { return kTypeName; }
  int Write(OutputStream& out) const override;
  int Read(InputStream& in) override;

  ByteBuffer field0;       // tag 0, string
  ByteBuffer field1;       // tag 1, string
  ByteBuffer field2;       // tag 2, string
  ByteBuffer event_code;   // tag 3, string, required
  int32_t field4 = 0;      // tag 4, 32-bit
  StringMap params;        // tag 5, map<string,string>
  ByteBuffer field6;       // tag 6, byte list; written, never read
  int64_t event_time = 0;  // tag 7, 64-bit, ms since 1970 (UTC), required
  int8_t flag8 = 1;        // tag 8, 8-bit
  int16_t field9 = 1;      // tag 9, 16-bit
  ByteBuffer field10;      // tag 10, string
};

class RequestPackage : public Record {
 public:
  static constexpr const char* kTypeName = "common.RequestPackage";
  const char* type_name() const override { return kTypeName; }
  int Write(OutputStream& out) const override;
  int Read(InputStream& in) override;

  int32_t protocol = 0;                           // tag 0, 32-bit, required (2 is sent)
  ByteBuffer app_key;                             // tag 1, string, required
  ByteBuffer field2;                              // tag 2, string, required
  ByteBuffer sdk_version;                         // tag 3, string, required
  ByteStringList events{EventRecord::kTypeName};  // tag 4, list of encoded structs, required
  ByteBuffer field5;                              // tag 5, string
  StringMap field6;                               // tag 6, map<string,string>
  ByteBuffer field7;                              // tag 7, string
  ByteBuffer field8;                              // tag 8, string
  ByteBuffer field9;                              // tag 9, string
  ByteBuffer platform;                            // tag 10, string ("win" is sent)
};

class ResponsePackage : public Record {
 public:
  static constexpr const char* kTypeName = "common.ResponsePackage";
  const char* type_name() const override { return kTypeName; }
  // Writes the result as an 8-bit value.
  int Write(OutputStream& out) const override;
  int Read(InputStream& in) override;

  int32_t result = 0;  // tag 0, any integer, required: -1 failure, anything else success
  ByteBuffer field1;   // tag 1, string, required
  int64_t field2 = 0;  // tag 2, 64-bit, required
  ByteBuffer field3;   // tag 3, string, required
};

class SocketRequestPackage : public Record {
 public:
  static constexpr const char* kTypeName = "common.SocketRequestPackage";
  const char* type_name() const override { return kTypeName; }
  int Write(OutputStream& out) const override;
  int Read(InputStream& in) override;

  StringMap header;  // tag 0, map<string,string>, required
  ByteBuffer body;   // tag 1, byte list, required
};

class SocketResponsePackage : public Record {
 public:
  static constexpr const char* kTypeName = "common.SocketResponsePackage";
  const char* type_name() const override { return kTypeName; }
  // Writes tag 3 only when it is not empty.
  int Write(OutputStream& out) const override;
  int Read(InputStream& in) override;

  int32_t field0 = 0;  // tag 0, 32-bit, required
  StringMap header;    // tag 1, map<string,string>, required
  ByteBuffer body;     // tag 2, byte list, required
  ByteBuffer field3;   // tag 3, string
};

}  // namespace codec
