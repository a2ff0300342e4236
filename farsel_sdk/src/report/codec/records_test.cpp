/*
 * Checks the records against fixed bytes, by round trips and with broken input, then does the same
 * for the attribute packet that carries a response's verdict. Helpers encode a record either bare
 * or wrapped in struct heads, and read a bare one back together with the stream's error text. The
 * fixed bytes pin the wire format, which a round trip alone cannot do, since a change made to both
 * writer and reader would still pass it.
 */
#include "farsel_sdk/src/report/codec/records.h"

#include <gtest/gtest.h>

#include "farsel_sdk/src/report/codec/attribute_packet.h"
#include "farsel_sdk/src/report/codec/codec_test_util.h"

namespace codec {
namespace {

using testing_hex::Bytes;
using testing_hex::Hex;
using testing_hex::Kept;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Sets just the code, one parameter and the time; the golden bytes below depend on these values
// and on the defaults of all other fields.
EventRecord SampleEvent() {
  EventRecord event;
  event.event_code = "e1";
  event.params.Add("k", "v");
  event.event_time = 1'700'000'000'000;
  return event;
}

// Gives the bare fields, the form ReadTop expects. EncodeStruct adds the 0A and 0B heads that
// ReadStruct and list elements need.
std::string EncodeTop(const Record& record) {
  OutputStream out;
  EXPECT_EQ(record.Write(out), kOk);
  return out.buffer();
}

std::string EncodeStruct(const Record& record) {
  OutputStream out;
  EXPECT_EQ(out.WriteStruct(record), kOk);
  return out.buffer();
}

// Copies the error text whatever the result, so a caller can print it when an assertion fails.
int ReadTop(Record& record, std::string_view bytes, std::string* error = nullptr) {
  InputStream in;
  in.SetBuffer(bytes);
  const int rc = record.Read(in);
  if (error) *error = in.error();
  return rc;
}

Entries Decoded(const StringMap& map) {
  Entries entries;
  EXPECT_EQ(DecodeStringMap(map, entries), kOk);
  return entries;
}

TEST(CodecRecords, EventRecordGoldenBytes) {
  const EventRecord event = SampleEvent();
  // Some groups to read it by: 36 02 65 31 is "e1" at tag 3, 4C the zero at tag 4, 58 00 01 a map
  // with one entry, 6D 00 0C the empty byte list at tag 6, and 73 with eight bytes the time.
  EXPECT_EQ(Hex(EncodeTop(event)),
            "06 00 16 00 26 00 36 02 65 31 4C 58 00 01 06 01 6B 16 01 76 6D 00 0C 73 00 00 01 8B CF E5 68 00 "
            "80 01 90 01 A6 00");

  RequestPackage request;
  request.events.Append(EncodeStruct(event));
  const std::string encoded = EncodeTop(request);
  // 49 is a list at tag 4, 00 01 its count of one, and 0A opens the struct that 0B closes.
  const std::string element = Bytes("49 00 01 0A") + EncodeTop(event) + Bytes("0B");
  EXPECT_NE(encoded.find(element), std::string::npos) << Hex(encoded);
}

TEST(CodecRecords, RequestRoundTripCarriesItsEvent) {
  RequestPackage request;
  request.protocol = 2;
  request.app_key = "0ZUM2GFB139EZRI5";
  request.sdk_version = "1.1.2.4";
  request.platform = "win";
  EventRecord event = SampleEvent();
  // At 300 characters the value needs the string form with a four-byte length, which the short
  // values do not reach.
  event.params.Add("long", std::string(300, 'x'));
  request.events.Append(EncodeStruct(event));

  RequestPackage read;
  std::string error;
  ASSERT_EQ(ReadTop(read, EncodeTop(request), &error), kOk) << error;
  EXPECT_EQ(read.protocol, 2);
  EXPECT_EQ(read.app_key, request.app_key);
  EXPECT_EQ(read.sdk_version, "1.1.2.4");
  EXPECT_EQ(read.platform, "win");
  ASSERT_EQ(read.events.count(), 1u);
  // The list hands back the element still encoded, struct heads included, so the bytes can be
  // compared directly.
  EXPECT_EQ(read.events.at(0), request.events.at(0));

  InputStream element;
  element.SetBuffer(read.events.at(0));
  EventRecord back;
  ASSERT_EQ(element.ReadStruct(back), kOk) << element.error();
  EXPECT_EQ(back.event_code, "e1");
  EXPECT_EQ(back.event_time, 1'700'000'000'000);
  EXPECT_EQ(back.flag8, 1);
  EXPECT_EQ(back.field9, 1);
  EXPECT_EQ(Decoded(back.params), (Entries{{"k", "v"}, {"long", std::string(300, 'x')}}));
}

TEST(CodecRecords, EnvelopesRoundTrip) {
  SocketRequestPackage request;
  request.header.Add("sdk_platform", "2");
  request.header.Add("frs_key", std::string(172, 'K'));
  // The explicit length of 10 is needed because the text starts with a zero byte, where a plain C
  // string would end.
  request.body = std::string("\0\x01\xFF binary", 10);
  SocketRequestPackage request_back;
  ASSERT_EQ(ReadTop(request_back, EncodeTop(request)), kOk);
  EXPECT_EQ(Decoded(request_back.header), (Entries{{"sdk_platform", "2"}, {"frs_key", std::string(172, 'K')}}));
  EXPECT_EQ(request_back.body, request.body);

  SocketResponsePackage response;
  response.field0 = 7;
  response.header.Add("cmd", "response");
  response.body = "cipher";
  const std::string without_tag3 = EncodeTop(response);
  // The last ten bytes are the four-byte list head and count plus the six of "cipher", so nothing
  // follows the body while field3 is empty.
  EXPECT_EQ(Hex(without_tag3.substr(without_tag3.size() - 10)), Hex(Bytes("2D 00 00 06") + "cipher"));
  response.field3 = "note";
  SocketResponsePackage response_back;
  ASSERT_EQ(ReadTop(response_back, EncodeTop(response)), kOk);
  EXPECT_EQ(response_back.field0, 7);
  EXPECT_EQ(response_back.body, "cipher");
  EXPECT_EQ(response_back.field3, "note");
}

TEST(CodecRecords, ResponseVerdictIsWrittenAsEightBitsAndReadAsAnyInteger) {
  for (int32_t result : {-1, 0, 5}) {
    ResponsePackage verdict;
    verdict.result = result;
    verdict.field1 = "ok";
    verdict.field2 = 1'700'000'000'000;
    ResponsePackage back;
    // A value that no case uses, so a read that left the field alone would not pass, not even for
    // the result 0.
    back.result = 99;
    ASSERT_EQ(ReadTop(back, EncodeTop(verdict)), kOk);
    EXPECT_EQ(back.result, result);
    EXPECT_EQ(back.field2, verdict.field2);
  }
  ResponsePackage failure;
  failure.result = -1;
  EXPECT_EQ(Hex(EncodeTop(failure).substr(0, 2)), "00 FF");
  // A server may send the result in a wider form.
  ResponsePackage wide;
  // 02 announces a 32-bit value at tag 0. The remaining required fields follow in their smallest
  // forms: an empty string, a zero and another empty string.
  ASSERT_EQ(ReadTop(wide, Bytes("02 FF FF FF FF 16 00 2C 36 00")), kOk);
  EXPECT_EQ(wide.result, -1);
}

// In the first case the input ends after the event code. In the second it starts at tag 7, so tag
// 3 is already missed. In the third, 3C puts a zero where the string should be.
TEST(CodecRecords, ReadFailuresNameTheField) {
  const struct {
    const char* name;
    std::string input;
    std::string text;
  } cases[] = {
      {"no event time", Bytes("36 02 65 31"), "require field not exist, tag: 7"},
      {"no event code", Bytes("73 00 00 01 8B CF E5 68 00"), "require field not exist, tag: 3"},
      {"event code of the wrong type", Bytes("3C 70 01"), "read 'string' type mismatch, tag: 3, get type: 12."},
  };
  for (const auto& c : cases) {
    EventRecord event;
    std::string error;
    EXPECT_EQ(ReadTop(event, c.input, &error), kMalformed) << c.name;
    EXPECT_EQ(error, Kept(c.text)) << c.name;
  }
  // A struct read hands the field's error up to the outer stream.
  InputStream in;
  // The struct heads are complete and only tag 7 is missing inside, so the failure comes from the
  // nested read.
  in.SetBuffer(Bytes("0A 36 02 65 31 0B"));
  EventRecord event;
  EXPECT_EQ(in.ReadStruct(event), kMalformed);
  EXPECT_EQ(in.error(), Kept("require field not exist, tag: 7"));
  InputStream not_struct;
  not_struct.SetBuffer(Bytes("0C"));
  EXPECT_EQ(not_struct.ReadStruct(event), kMalformed);
  EXPECT_EQ(not_struct.error(), Kept("read 'struct' type mismatch, tag: 0, get type: 12."));
}

// A response body: length prefix, the packet's fields, then tag 7 holding the
// attribute map.
std::string ResponseBody(const std::string& attribute_data) {
  OutputStream out;
  out.WriteShort(1, 1);
  out.WriteInt32(0, 4);
  out.WriteString("a", 5);
  out.WriteString("b", 6);
  out.WriteBytes(attribute_data, 7);
  // The prefix is 42 whatever follows. With empty attribute data just 12 bytes follow and Decode
  // still succeeds, so the prefix is not held against the real size.
  return Bytes("00 00 00 2A") + out.buffer();
}

std::string AttributeData(const std::vector<std::pair<std::string, std::string>>& attributes) {
  // "list<char>" makes WriteStringMap write the values as byte lists, the only kind the packet
  // accepts.
  StringMap map("list<char>");
  for (const auto& [name, value] : attributes) map.Add(name, value);
  OutputStream out;
  out.WriteStringMap(map, 0);
  return out.buffer();
}

TEST(CodecAttributePacket, DetailHoldsTheVerdict) {
  ResponsePackage verdict;
  verdict.result = -1;
  ResponsePackage other;
  other.result = 3;
  AttributePacket packet;
  // An unrelated attribute comes first and two named "detail" follow with results -1 and 3, so the
  // result read shows which one was picked.
  ASSERT_EQ(packet.Decode(ResponseBody(
                AttributeData({{"trace", "xyz"}, {"detail", EncodeStruct(verdict)}, {"detail", EncodeStruct(other)}}))),
            kOk)
      << packet.error();
  EXPECT_EQ(packet.length, 42u);
  std::string_view detail;
  ASSERT_EQ(packet.FindAttribute(detail), kOk);
  InputStream in;
  in.SetBuffer(detail);
  ResponsePackage read;
  ASSERT_EQ(in.ReadStruct(read), kOk) << in.error();
  EXPECT_EQ(read.result, -1);  // the first "detail" counts
}

TEST(CodecAttributePacket, BodiesThatCannotBeDecoded) {
  std::string_view detail;
  AttributePacket short_body;
  // Three bytes are too few even for the four-byte length prefix.
  EXPECT_EQ(short_body.Decode(Bytes("00 00 00")), kMalformed);

  AttributePacket no_map;
  // An empty tag 7 is no decoding error; the lack of a map shows only when an attribute is looked
  // up.
  ASSERT_EQ(no_map.Decode(ResponseBody("")), kOk);
  EXPECT_EQ(no_map.FindAttribute(detail), -1);

  AttributePacket no_detail;
  ASSERT_EQ(no_detail.Decode(ResponseBody(AttributeData({{"trace", "xyz"}}))), kOk);
  EXPECT_EQ(no_detail.FindAttribute(detail), -1);

  AttributePacket missing_field;
  // After the prefix come tag 1 with the value 1 and a zero at tag 4, then the input ends before
  // tag 5.
  EXPECT_EQ(missing_field.Decode(Bytes("00 00 00 05 10 01 4C")), kMalformed);
  EXPECT_EQ(missing_field.error(), Kept("require field not exist, tag: 5"));

  AttributePacket bad_map;
  // 09 0C is an empty list at tag 0, where a map is expected.
  EXPECT_EQ(bad_map.Decode(ResponseBody(Bytes("09 0C"))), kMalformed);
  EXPECT_EQ(bad_map.error(), Kept("read 'map' type mismatch, tag: 0, get type: 9."));

  AttributePacket text_value;  // values must be byte lists
  // A map with one entry whose key "d" is fine but whose value "x" is written as a short string,
  // type 6.
  EXPECT_EQ(text_value.Decode(ResponseBody(Bytes("08 00 01 06 01 64 16 01 78"))), kMalformed);
  EXPECT_EQ(text_value.error(), Kept("type mismatch, tag: 1, type: 6"));
}

}  // namespace
}  // namespace codec
