/*
 * Checks how a packet is filled when built, written as wire text and read back. One test looks at
 * a new packet's sender fields, one pins the exact bytes written and round-trips them, and one
 * feeds the reader good and bad texts and looks at the defaults left for absent keys.
 */
#include "common/ipc/ipc_packet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/ipc/ipc_context.h"
#include "testing/scoped_root.h"

namespace ipc {
namespace {

using nlohmann::json;

TEST(IpcPacket, ConstructorFillsTheSenderFields) {
  testing_support::ScopedRoot root;
  root.WriteMachineJson({{"elevated", false}});
  // Taken first, so the packet's stamp is equal or later as long as the clock is not set back.
  const uint64_t before = NowMicroseconds();
  IpcPacket p(Installer, AppStore, 10003, json{{"k", "v"}}, true);
  EXPECT_EQ(p.uac, false);
  EXPECT_EQ(p.handle_self_ipc, true);
  ASSERT_TRUE(p.send_time_us);
  EXPECT_GE(*p.send_time_us, before);
  ASSERT_TRUE(p.unique_id);
  // GUID text without braces: 32 hex digits and 4 hyphens.
  EXPECT_EQ(p.unique_id->size(), 36u);
  EXPECT_EQ(p.from_process_id, static_cast<uint64_t>(::getpid()));
  EXPECT_EQ(p.to_process_id, 0u);
  EXPECT_FALSE(p.response_channel);
  // The context's own type is the sender of MakeIpcPacket.
  EXPECT_EQ(MakeIpcPacket(AppStore, 1, nullptr, false)->from, IpcContext::Instance().client_type());
}

TEST(IpcPacket, WireFormIsCompactSortedUtf8WithNul) {
  IpcPacket p;
  p.from = Installer;
  p.to = VuzizEri;
  p.msg_id = 80001;
  // z is given before a, so the expected text shows that keys are sorted and not kept in insertion
  // order.
  p.data = json{{"z", 1}, {"a", "\xC3\xA9t\xC3\xA9"}};
  p.uac = false;
  p.handle_self_ipc.reset();
  p.send_time_us = 17;
  p.unique_id = "ID";
  p.from_process_id = 42;
  p.to_process_id = 0;
  const std::string wire = SerializeWire(p);
  // The NUL is appended separately because a std::string built from a literal stops at the first
  // NUL.
  EXPECT_EQ(wire, std::string("{\"data\":{\"a\":\"\xC3\xA9t\xC3\xA9\",\"z\":1},\"from\":10008,\"from_process_id\":42,"
                              "\"msg_id\":80001,\"send_time_us\":17,\"to\":20001,\"to_process_id\":0,"
                              "\"uac\":false,\"unique_id\":\"ID\"}") +
                      '\0');
  auto back = ParseWirePacket(wire + "trailing bytes after the NUL");
  ASSERT_TRUE(back);
  // Read back as written; the absent handle_self_ipc takes its receive default.
  p.handle_self_ipc = false;
  // IpcPacket has no equality operator, so the wire texts are compared.
  EXPECT_EQ(SerializeWire(*back), SerializeWire(p));
}

TEST(IpcPacket, ReadingIsStrictAndFillsReceiveDefaults) {
  // 4294967296 is 2^32 and would become 0 if cut to 32 bits, so it must be refused, not truncated.
  // In the last text the outer brace is level 1, so the 128th bracket reaches level 129 and ends
  // the check.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"from":1,"to":2,"msg_id":3,"data":null})", true},
      {R"({"from":1,"to":2,"msg_id":3,"data":[1,{"x":2}]})", true},
      {R"({"from":1,"to":2,"msg_id":3})", false},                    // no data
      {R"({"to":2,"msg_id":3,"data":0})", false},                    // no from
      {R"({"from":"1","to":2,"msg_id":3,"data":0})", false},         // from is text
      {R"({"from":1.5,"to":2,"msg_id":3,"data":0})", false},         // not an integer
      {R"({"from":4294967296,"to":2,"msg_id":3,"data":0})", false},  // beyond 32 bits
      {R"({"from":1,"to":2,"msg_id":3,"data":0,"uac":1})", false},   // uac not a bool
      {R"({"from":1,"to":2,"msg_id":3,"data":0,"to_process_id":-1})", false},
      {R"({"from":1,"to":2,"msg_id":3,"data":0,"unique_id":5})", false},
      {R"([1,2])", false},
      {R"({"from":1,"to":2,"msg_id":3,"data":0)", false},  // cut short
      {"{\"from\":1,\"to\":2,\"msg_id\":3,\"data\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       false},  // nested beyond reason
  };
  // Prints at most 80 characters of a failing text, as the last one runs past 200000.
  for (const auto& c : cases) EXPECT_EQ(ParseWirePacket(c.text).has_value(), c.ok) << c.text.substr(0, 80);

  auto p = ParseWirePacket(R"({"from":1,"to":2,"msg_id":3,"data":null})");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->data.is_null());
  EXPECT_EQ(p->uac, true);
  EXPECT_EQ(p->handle_self_ipc, false);
  EXPECT_EQ(p->from_process_id, 0u);
  EXPECT_EQ(p->to_process_id, 0u);
  EXPECT_FALSE(p->send_time_us);
  EXPECT_FALSE(p->unique_id);
  EXPECT_FALSE(p->response_channel);
}

}  // namespace
}  // namespace ipc
