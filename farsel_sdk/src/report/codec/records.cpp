/*
 * Maps the fields of each report record to tags, with a Write and a Read that mirror each other.
 * Both run their steps through Sequence, which stops at the first result other than kOk, so a
 * failed write can leave earlier fields in the stream and a failed read can leave the record
 * partly filled. The steps must stay in ascending tag order. Records nest as bytes: an event is
 * encoded before it goes into a request's list, and an envelope carries its body as a byte list it
 * does not interpret.
 */
#include "farsel_sdk/src/report/codec/records.h"

#include "farsel_sdk/src/report/codec/sequence.h"

namespace codec {

// Fields left at their defaults are written too: an empty string at tag 0 becomes 06 00 and a zero
// field4 becomes 4C.
int EventRecord::Write(OutputStream& out) const {
  return Sequence([&] { return out.WriteString(field0, 0); }, [&] { return out.WriteString(field1, 1); },
                  [&] { return out.WriteString(field2, 2); }, [&] { return out.WriteString(event_code, 3); },
                  [&] { return out.WriteInt32(field4, 4); }, [&] { return out.WriteStringMap(params, 5); },
                  [&] { return out.WriteBytes(field6, 6); }, [&] { return out.WriteInt64(event_time, 7); },
                  [&] { return out.WriteChar(flag8, 8); }, [&] { return out.WriteShort(field9, 9); },
                  [&] { return out.WriteString(field10, 10); });
}

int EventRecord::Read(InputStream& in) {
  // Tag 6 is passed over on the way to tag 7.
  return Sequence([&] { return in.ReadString(field0, 0, false); }, [&] { return in.ReadString(field1, 1, false); },
                  [&] { return in.ReadString(field2, 2, false); }, [&] { return in.ReadString(event_code, 3, true); },
                  [&] { return in.ReadInt32(field4, 4, false); }, [&] { return in.ReadStringMap(params, 5, false); },
                  [&] { return in.ReadInt64(event_time, 7); }, [&] { return in.ReadChar(flag8, 8); },
                  [&] { return in.ReadShort(field9, 9, false); }, [&] { return in.ReadString(field10, 10, false); });
}

// The elements of events must have been encoded with WriteStruct beforehand, since WriteList
// copies them as they are.
int RequestPackage::Write(OutputStream& out) const {
  return Sequence([&] { return out.WriteInt32(protocol, 0); }, [&] { return out.WriteString(app_key, 1); },
                  [&] { return out.WriteString(field2, 2); }, [&] { return out.WriteString(sdk_version, 3); },
                  [&] { return out.WriteList(events, 4); }, [&] { return out.WriteString(field5, 5); },
                  [&] { return out.WriteStringMap(field6, 6); }, [&] { return out.WriteString(field7, 7); },
                  [&] { return out.WriteString(field8, 8); }, [&] { return out.WriteString(field9, 9); },
                  [&] { return out.WriteString(platform, 10); });
}

// Leaves the events encoded, so a caller has to run ReadStruct on each element to get at its
// fields.
int RequestPackage::Read(InputStream& in) {
  return Sequence([&] { return in.ReadInt32(protocol, 0, true); }, [&] { return in.ReadString(app_key, 1, true); },
                  [&] { return in.ReadString(field2, 2, true); }, [&] { return in.ReadString(sdk_version, 3, true); },
                  [&] { return in.ReadStructList(events, 4); }, [&] { return in.ReadString(field5, 5, false); },
                  [&] { return in.ReadStringMap(field6, 6, false); }, [&] { return in.ReadString(field7, 7, false); },
                  [&] { return in.ReadString(field8, 8, false); }, [&] { return in.ReadString(field9, 9, false); },
                  [&] { return in.ReadString(platform, 10, false); });
}

int ResponsePackage::Write(OutputStream& out) const {
  // The cast keeps results from -128 to 127 intact; -1 goes out as 00 FF.
  return Sequence([&] { return out.WriteChar(static_cast<int8_t>(result), 0); },
                  [&] { return out.WriteString(field1, 1); }, [&] { return out.WriteInt64(field2, 2); },
                  [&] { return out.WriteString(field3, 3); });
}

int ResponsePackage::Read(InputStream& in) {
  // Reads through the 32-bit reader although Write sends 8 bits, because the integer readers take
  // narrower forms as well. A result sent in four bytes is therefore accepted too.
  return Sequence([&] { return in.ReadInt32(result, 0, true); }, [&] { return in.ReadString(field1, 1, true); },
                  [&] { return in.ReadInt64(field2, 2); }, [&] { return in.ReadString(field3, 3, true); });
}

int SocketRequestPackage::Write(OutputStream& out) const {
  // The body goes out as a byte list, so it may hold zero bytes and values that are not text.
  return Sequence([&] { return out.WriteStringMap(header, 0); }, [&] { return out.WriteBytes(body, 1); });
}

int SocketRequestPackage::Read(InputStream& in) {
  return Sequence([&] { return in.ReadStringMap(header, 0, true); }, [&] { return in.ReadBytes(body, 1); });
}

int SocketResponsePackage::Write(OutputStream& out) const {
  return Sequence([&] { return out.WriteInt32(field0, 0); }, [&] { return out.WriteStringMap(header, 1); },
                  [&] { return out.WriteBytes(body, 2); },
                  [&] { return field3.empty() ? kOk : out.WriteString(field3, 3); });
}

int SocketResponsePackage::Read(InputStream& in) {
  return Sequence([&] { return in.ReadInt32(field0, 0, true); }, [&] { return in.ReadStringMap(header, 1, true); },
                  [&] { return in.ReadBytes(body, 2); }, [&] { return in.ReadString(field3, 3, false); });
}

}  // namespace codec
