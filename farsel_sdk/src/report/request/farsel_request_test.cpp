/*
 * Checks the request record without a server: the defaults of a fresh one, the JSON form of its
 * parameters in both directions, and the trace line as it lands in a log file under a temporary
 * root.
 */
#include "farsel_sdk/src/report/request/farsel_request.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "farsel_sdk/src/report/utils/log/log.h"
#include "testing/scoped_root.h"

namespace {

using testing_support::ReadHostFile;
using testing_support::ScopedRoot;

TEST(SdkRequest, FreshRecord) {
  auto request = std::make_shared<FarselRequest>("dt_start", Farsel::ParamMap{{"a", "1"}});
  EXPECT_EQ(request->id, 0);
  EXPECT_EQ(request->report_count, 0u);
  EXPECT_EQ(request->load_time, 0);
  EXPECT_EQ(request->priority, Farsel::kNormalPriority);
  EXPECT_TRUE(request->frame.empty());
  EXPECT_EQ(request->uploader, nullptr);
  // Works only because make_shared owns the request; on an unowned object shared_from_this throws
  // std::bad_weak_ptr.
  EXPECT_EQ(request->shared_from_this(), request);
}

TEST(SdkRequest, ParamsJsonRoundTripAndInvalidText) {
  const Farsel::ParamMap params{{"b", "2"}, {"a", "caf\xC3\xA9"}, {"quote", "\"\\"}};
  const std::string json = Farsel::ParamsToJson(params);
  EXPECT_EQ(json, "{\"a\":\"caf\xC3\xA9\",\"b\":\"2\",\"quote\":\"\\\"\\\\\"}");
  EXPECT_EQ(Farsel::ParamsFromJson(json), params);

  // The SDK counts C0 80 as valid text, JSON does not; a key may be
  // anything the caller passed. Neither throws.
  const std::string replaced = Farsel::ParamsToJson({{"k\xFF", "\xC0\x80"}});
  // FF becomes one U+FFFD (EF BF BD), while C0 80 becomes two, since neither byte can belong to a
  // valid sequence.
  EXPECT_EQ(replaced, "{\"k\xEF\xBF\xBD\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(SdkRequest, StoredTextThatIsNotAParameterObject) {
  // The first two texts do not parse, the third is no object, and the rest each hold a value that
  // is not a string.
  for (const char* text : {"", "not json", "[\"a\"]", "{\"a\":1}", "{\"a\":{\"b\":\"c\"}}", "{\"a\":null}"}) {
    EXPECT_EQ(Farsel::ParamsFromJson(text), std::nullopt) << text;
  }
  EXPECT_EQ(Farsel::ParamsFromJson("{}"), Farsel::ParamMap{});
}

TEST(SdkRequest, TraceLine) {
  ScopedRoot root;
  const auto path = root.path() / "farsel_report.log";
  Farsel::Logger::SetProcessLogPathForTesting(path.string());
  // No log_id is given, so the line expected below shows it empty instead of leaving it out.
  FarselRequest request("dt_click", {{"event_time", "1700000000000"}});
  request.report_count = 3;
  utils::LogRequest("Request_Failed", request);
  Farsel::ShutdownLog();
  // The prefix and the message are searched for separately, which leaves the text between "@:" and
  // "]" unchecked.
  EXPECT_NE(ReadHostFile(path).find("[Info][farsel_request.cpp:utils::LogRequest@:"), std::string::npos)
      << ReadHostFile(path);
  EXPECT_NE(ReadHostFile(path).find("] Request_Failed, event_code=dt_click, log_id=, event_time=1700000000000, "
                                    "report_count=3\n"),
            std::string::npos);
}

}  // namespace
