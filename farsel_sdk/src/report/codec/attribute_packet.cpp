/*
 * Decodes a packet body in two layers: a four-byte prefix followed by tagged fields, one of which,
 * the attribute data, is itself an encoded stream holding a map. Decode reads the outer fields
 * first, then ReadAttributes unpacks that map into two parallel lists, which FindAttribute
 * searches.
 */
#include "farsel_sdk/src/report/codec/attribute_packet.h"

#include <new>
#include <utility>
#include <vector>

#include "farsel_sdk/src/report/codec/sequence.h"

namespace codec {

int AttributePacket::Decode(std::string_view body) {
  error_.clear();
  // The prefix must be present before substr(4) skips it; a shorter body fails with error_ left
  // empty.
  if (body.size() < 4) return kMalformed;
  InputStream in;
  int rc = Sequence([&] { return in.SetBuffer(body.substr(4)); }, [&] { return in.ReadShort(field1, 1, true); },
                    [&] { return in.ReadChar(field2, 2); }, [&] { return in.ReadInt32(field3, 3, false); },
                    [&] { return in.ReadInt32(field4, 4, true); }, [&] { return in.ReadString(field5, 5, true); },
                    [&] { return in.ReadString(field6, 6, true); }, [&] { return in.ReadBytes(attributes, 7); },
                    [&] { return in.ReadInt32(field8, 8, false); }, [&] { return in.ReadStringMap(field9, 9, false); },
                    [&] { return in.ReadStringMap(field10, 10, false); });
  if (rc != kOk) {
    error_ = in.error();
    return rc;
  }
  if ((rc = ReadAttributes()) != kOk) return rc;
  // Big-endian, set only once both layers have decoded: 00 00 01 02 gives 258. The uint8_t casts
  // keep bytes from 0x80 up from sign-extending where char is signed.
  length = (uint32_t{static_cast<uint8_t>(body[0])} << 24) | (uint32_t{static_cast<uint8_t>(body[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(body[2])} << 8) | static_cast<uint8_t>(body[3]);
  return kOk;
}

// The map at tag 0 of the attribute data: string names (tag 0), byte-list
// values (tag 1).
int AttributePacket::ReadAttributes() {
  // Decoding again must not append to the previous packet's attributes.
  keys.Clear();
  values.Clear();
  InputStream in;
  StringMap map("list<char>");
  std::vector<std::pair<std::string, std::string>> entries;
  int rc = Sequence([&] { return in.SetBuffer(attributes); }, [&] { return in.ReadStringMap(map, 0, false); });
  if (rc != kOk) {
    error_ = in.error();
    return rc;
  }
  if ((rc = DecodeStringMap(map, entries, &error_)) != kOk) return rc;
  try {
    for (const auto& [key, value] : entries) {
      // Name and value go in together, since FindAttribute pairs them by index.
      keys.Append(key);
      values.Append(value);
    }
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kOk;
}

// Linear search in which the first of duplicate names wins; value is left untouched when none
// matches.
int AttributePacket::FindAttribute(std::string_view& value, std::string_view name) const {
  for (size_t i = 0; i < keys.count(); ++i) {
    if (keys.at(i) == name) {
      value = values.at(i);
      return kOk;
    }
  }
  return -1;
}

}  // namespace codec
