// Reading the server's answer: which answers count as delivered.
#include <gtest/gtest.h>

#include "farsel_sdk/src/report/codec/codec_test_util.h"
#include "farsel_sdk/src/report/pack/pack_request.h"
#include "farsel_sdk/src/report/pack/pack_test_util.h"
#include "farsel_sdk/src/report/request/farsel_request.h"
#include "testing/fake_collector/collector_protocol.h"

namespace {

using codec::testing_hex::Bytes;

TEST(SdkResponse, WhatCountsAsDelivered) {
  testing_support::ScopedRoot root;
  const auto log = pack_testing::LogInRoot(root);
  pack_testing::UseTestKeys();
  const auto key = Farsel::SessionKeyBlock();
  ASSERT_TRUE(key);
  const auto verdict = [&](int32_t result) { return *fake_collector::EncodeResponseFrame(key->key, result); };
  const std::string failed = verdict(-1);
  std::string wrong_line_end = failed;
  wrong_line_end[wrong_line_end.size() - 2] = '\n';
  std::string wrong_length = failed;
  wrong_length[1] = static_cast<char>(wrong_length[1] + 1);
  std::string other_key = fake_collector::EncodeResponseFrame("FFFFFFFFFFFFFFFF", -1).value();

  const struct {
    const char* name;
    std::string answer;
    bool delivered;
    const char* trace;  // null: none
  } cases[] = {
      {"result -1", failed, false, nullptr},
      {"result 0", verdict(0), true, nullptr},
      {"result 5", verdict(5), true, nullptr},
      {"nothing", "", true, "Reponse_Empty_As_Success"},
      // Bytes that do not read as a whole verdict are a failed attempt: the
      // frame is checked before its verdict is believed, and a verdict -1
      // with a stray or missing byte is no delivery.
      {"not a frame", "HTTP/1.1 400 Bad Request\r\n\r\n", false, "Reponse_Parse_Failed"},
      {"one byte more", failed + "x", false, "Reponse_Parse_Failed"},
      {"cut short", failed.substr(0, failed.size() - 1), false, "Reponse_Parse_Failed"},
      {"no CR LF", wrong_line_end, false, "Reponse_Parse_Failed"},
      {"wrong length", wrong_length, false, "Reponse_Parse_Failed"},
      {"empty envelope", Bytes("00 04 0D 0A"), false, "Reponse_Parse_Failed"},
      // Fields 0 and 1 without the body (tag 2): the read fails.
      {"no body", Bytes("00 07 0C 18 0C 0D 0A"), false, "Reponse_Parse_Failed"},
      {"another session key", other_key, false, "Reponse_Parse_Failed"},
  };
  for (const auto& c : cases) {
    FarselRequest request("dt_answer", {{"log_id", c.name}});
    EXPECT_EQ(request.CheckResponse(c.answer), c.delivered) << c.name;
  }
  const std::string text = pack_testing::LogText(log);
  for (const auto& c : cases) {
    const std::string tail = std::string(", event_code=dt_answer, log_id=") + c.name + ",";
    for (const char* tag : {"Reponse_Empty_As_Success", "Reponse_Parse_Failed"}) {
      const bool expected = c.trace != nullptr && std::string(c.trace) == tag;
      EXPECT_EQ(text.find(std::string("] ") + tag + tail) != std::string::npos, expected) << c.name << " " << tag;
    }
  }
}

TEST(SdkResponse, EnvelopeNeedsTheWholeFrame) {
  pack_testing::UseTestKeys();
  const auto key = Farsel::SessionKeyBlock();
  ASSERT_TRUE(key);
  const std::string frame = *fake_collector::EncodeResponseFrame(key->key, -1);
  const auto envelope = ParseSocketResponse(frame);
  ASSERT_TRUE(envelope);
  const auto verdict = Farsel::DecodeResponseBody(envelope->body);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->result, -1);
  for (size_t size = 0; size < frame.size(); ++size) {
    EXPECT_EQ(ParseSocketResponse(frame.substr(0, size)), std::nullopt) << size;
  }
}

}  // namespace
