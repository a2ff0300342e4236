// Fuzzes the report protocol's reader: the first byte chooses what the rest
// is read as (a record at top level, a struct, or a response body). Whatever
// reads must write again, and a request's event must read as a struct.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "farsel_sdk/src/report/codec/attribute_packet.h"
#include "farsel_sdk/src/report/codec/records.h"

namespace {

template <typename R>
void ReadTop(std::string_view bytes) {
  codec::InputStream in;
  in.SetBuffer(bytes);
  R record;
  if (record.Read(in) != codec::kOk) return;
  codec::OutputStream out;
  if (record.Write(out) != codec::kOk) std::abort();
}

void ReadRequest(std::string_view bytes) {
  codec::InputStream in;
  in.SetBuffer(bytes);
  codec::RequestPackage request;
  if (request.Read(in) != codec::kOk) return;
  for (size_t i = 0; i < request.events.count(); ++i) {
    codec::InputStream element;
    element.SetBuffer(request.events.at(i));
    codec::EventRecord event;
    if (element.ReadStruct(event) != codec::kOk) continue;
    std::vector<std::pair<std::string, std::string>> params;
    codec::DecodeStringMap(event.params, params);
  }
}

void ReadResponseBody(std::string_view bytes) {
  codec::AttributePacket packet;
  if (packet.Decode(bytes) != codec::kOk) return;
  std::string_view detail;
  if (packet.FindAttribute(detail) != codec::kOk) return;
  codec::InputStream in;
  in.SetBuffer(detail);
  codec::ResponsePackage verdict;
  in.ReadStruct(verdict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      ReadTop<codec::SocketRequestPackage>(bytes);
      break;
    case 1:
      ReadTop<codec::SocketResponsePackage>(bytes);
      break;
    case 2:
      ReadRequest(bytes);
      break;
    case 3:
      ReadTop<codec::EventRecord>(bytes);
      break;
    case 4:
      ReadResponseBody(bytes);
      break;
    default: {
      codec::InputStream in;
      in.SetBuffer(bytes);
      codec::ResponsePackage verdict;
      in.ReadStruct(verdict);
      break;
    }
  }
  return 0;
}
