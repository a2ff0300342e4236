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
  // The same verdicts framed as another server does: no length stated and
  // the frame closed by LF NUL instead of CR LF.
  const auto framed_otherwise = [](std::string frame) {
    frame[0] = frame[1] = '\0';
    frame[frame.size() - 2] = '\n';
    frame[frame.size() - 1] = '\0';
    return frame;
  };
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
      // The first two bytes (the length) and the last two (CR LF) are not
      // read, and a fault after the verdict's fields does not matter.
      {"one byte more", failed + "x", false, nullptr},
      {"no CR LF", wrong_line_end, false, nullptr},
      {"wrong length", wrong_length, false, nullptr},
      {"framed otherwise, result 0", framed_otherwise(verdict(0)), true, nullptr},
      {"framed otherwise, result -1", framed_otherwise(failed), false, nullptr},
      // An answer that yields no verdict: the server took the request.
      {"not a frame", "HTTP/1.1 400 Bad Request\r\n\r\n", true, "Reponse_Parse_Failed_As_Success"},
      {"cut short", failed.substr(0, failed.size() - 3), true, "Reponse_Parse_Failed_As_Success"},
      {"shorter than the framing", std::string("\x00\x04\r", 3), true, "Reponse_Parse_Failed_As_Success"},
      {"empty envelope", Bytes("00 04 0D 0A"), true, "Reponse_Parse_Failed_As_Success"},
      {"no body", Bytes("00 07 0C 18 0C 0D 0A"), true, "Reponse_Parse_Failed_As_Success"},
      {"another session key", other_key, true, "Reponse_Parse_Failed_As_Success"},
  };
  for (const auto& c : cases) {
    FarselRequest request("dt_answer", {{"log_id", c.name}});
    EXPECT_EQ(request.CheckResponse(c.answer), c.delivered) << c.name;
  }
  const std::string text = pack_testing::LogText(log);
  for (const auto& c : cases) {
    const std::string tail = std::string(", event_code=dt_answer, log_id=") + c.name + ",";
    for (const char* tag : {"Reponse_Empty_As_Success", "Reponse_Parse_Failed_As_Success"}) {
      const bool expected = c.trace != nullptr && std::string(c.trace) == tag;
      EXPECT_EQ(text.find(std::string("] ") + tag + tail) != std::string::npos, expected) << c.name << " " << tag;
    }
  }
}

TEST(SdkResponse, TheFramingBytesAreNotRead) {
  pack_testing::UseTestKeys();
  const auto key = Farsel::SessionKeyBlock();
  ASSERT_TRUE(key);
  const std::string frame = *fake_collector::EncodeResponseFrame(key->key, -1);
  const std::string inner = frame.substr(2, frame.size() - 4);
  const auto envelope = ParseSocketResponse(frame);
  ASSERT_TRUE(envelope);
  // Whatever the four framing bytes hold, the envelope is the same.
  for (const std::string& framing : {std::string("\xFF\xFF\xFF\xFF", 4), std::string(4, '\0'), std::string("ab\r\n")}) {
    const auto other = ParseSocketResponse(framing.substr(0, 2) + inner + framing.substr(2));
    ASSERT_TRUE(other) << framing;
    EXPECT_EQ(other->body, envelope->body) << framing;
  }
  const auto verdict = Farsel::DecodeResponseBody(envelope->body);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->result, -1);
}

}  // namespace
