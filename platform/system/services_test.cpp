#include "platform/system/services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/odd_files.h"
#include "testing/scoped_root.h"

namespace platform::services {
namespace {

TEST(ServicesTest, CreateStopDeleteIgnoringCase) {
  testing_support::ScopedRoot root;
  const ServiceRecord probe{u"GET_VT", u"C:\\Windows\\Temp\\probe.sys", "kernel", State::kRunning};
  ASSERT_TRUE(Create(probe));
  EXPECT_FALSE(Create({u"get_vt", u"C:\\other.sys", "kernel", State::kStopped}));  // exists
  auto found = Query(u"Get_Vt");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, u"GET_VT");
  EXPECT_EQ(found->binary_path, probe.binary_path);
  EXPECT_EQ(found->type, "kernel");
  EXPECT_EQ(found->state, State::kRunning);
  EXPECT_TRUE(Stop(u"get_vt"));
  EXPECT_EQ(Query(u"GET_VT")->state, State::kStopped);
  EXPECT_TRUE(Delete(u"GET_VT"));
  EXPECT_FALSE(Query(u"GET_VT").has_value());
  EXPECT_FALSE(Delete(u"GET_VT"));
  EXPECT_FALSE(Stop(u"GET_VT"));
  EXPECT_TRUE(Create(probe));  // the name is free again
}

TEST(ServicesTest, NamesThatWouldLeaveTheStoreAreRefused) {
  testing_support::ScopedRoot root;
  const std::u16string cases[] = {
      u"",         u".", u"..", u"..\\..\\etc", u"a/b", u"a\\b", std::u16string(257, u'x'), std::u16string(u"a\0b", 3),
      u"tab\there"};
  for (const auto& name : cases) {
    EXPECT_FALSE(IsValidName(name));
    EXPECT_FALSE(Create({name, u"C:\\x.sys", "kernel", State::kRunning}));
    EXPECT_FALSE(Query(name).has_value());
    EXPECT_FALSE(Delete(name));
  }
  EXPECT_TRUE(IsValidName(std::u16string(256, u'x')));
  EXPECT_FALSE(std::filesystem::exists(root.path() / "etc.json"));
}

TEST(ServicesTest, MalformedRecordsReadAsAbsent) {
  testing_support::ScopedRoot root;
  const char* cases[] = {"",
                         "[]",
                         "{\"name\":\"x\"}",
                         "not json",
                         R"({"name":"x","binary_path":"p","type":"kernel","state":"paused"})",
                         R"({"name":"x","binary_path":1,"type":"kernel","state":"running"})"};
  for (const char* text : cases) {
    testing_support::WriteHostFile(root.path() / "services" / "x.json", text);
    EXPECT_FALSE(Query(u"X").has_value()) << text;
    EXPECT_FALSE(Stop(u"X")) << text;
  }
  EXPECT_TRUE(Delete(u"x"));
}

// A record's path is the store's own: what stands there other than a regular
// file never holds a query and never takes the name for good. It reads as no
// record and is set aside, so the service can be made again.
TEST(ServicesTest, AnOddRecordReadsAsAbsentAndTheNameIsFreeAgain) {
  using testing_support::Odd;
  for (const Odd kind : testing_support::kNoFileKinds) {
    SCOPED_TRACE(testing_support::Name(kind));
    testing_support::ScopedRoot root;
    const auto at = root.path() / "services" / "x.json";
    testing_support::Make(kind, at);
    EXPECT_FALSE(testing_support::WithoutHanging(at, [] { return Query(u"X").has_value(); }));
    ASSERT_TRUE(Create({u"X", u"C:\\x.sys", "kernel", State::kRunning}));
    const auto found = Query(u"x");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->binary_path, u"C:\\x.sys");
  }
}

// A record is written through a temporary file beside it: a refused
// creation leaves none, and the next write of a record removes what a
// killed write of it left (a regular temporary that no writer holds).
TEST(ServicesTest, AWriteLeavesNoTemporaryAndRemovesAKilledWritesLeftover) {
  testing_support::ScopedRoot root;
  const auto folder = root.path() / "services";
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(Create({u"X", u"C:\\x.sys", "kernel", State::kRunning}));
  EXPECT_FALSE(Create({u"x", u"C:\\y.sys", "kernel", State::kRunning}));
  EXPECT_EQ(names(), std::vector<std::string>{"x.json"});
  EXPECT_EQ(Query(u"X")->binary_path, u"C:\\x.sys");
  testing_support::WriteHostFile(folder / "x.json.tmp42", "{\"name\":");
  EXPECT_TRUE(Stop(u"X"));
  EXPECT_EQ(names(), std::vector<std::string>{"x.json"});
  EXPECT_EQ(Query(u"X")->state, State::kStopped);
}

}  // namespace
}  // namespace platform::services
