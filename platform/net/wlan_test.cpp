/*
 * Checks the opener seam with a counting fake, the nl80211 client against the running kernel, and
 * the SSID walk over a table of byte strings. The first test goes through Open; the second calls
 * OpenNl80211 directly, so an installed opener has no effect on it.
 */
#include "platform/net/wlan.h"

#include <gtest/gtest.h>

namespace {

TEST(Wlan, InstalledOpenerIsUsedAndRestored) {
  int opens = 0;
  {
    platform::wlan::ScopedWlanOpener opener([&opens](uint32_t* error) -> std::unique_ptr<platform::wlan::Client> {
      ++opens;
      *error = 1062;
      return nullptr;
    });
    uint32_t error = 0;
    EXPECT_EQ(platform::wlan::Open(&error), nullptr);
    EXPECT_EQ(error, 1062u);
  }
  EXPECT_EQ(opens, 1);
}

// The real nl80211 client on the machine the tests run on: without a
// wireless stack it refuses with an error code, with one it lists the
// station interfaces; either way it answers, and leaks nothing.
TEST(Wlan, Nl80211AnswersOnThisMachine) {
  // Starts at zero so that a refusal which leaves it unset fails the check below.
  uint32_t error = 0;
  auto client = platform::wlan::OpenNl80211(&error);
  if (!client) {
    EXPECT_NE(error, 0u);
    return;
  }
  const auto interfaces = client->EnumInterfaces(&error);
  ASSERT_TRUE(interfaces.has_value()) << error;
  for (const auto& iface : *interfaces) {
    EXPECT_GT(iface.index, 0u);
    if (iface.state != platform::wlan::kStateConnected) continue;
    const auto connection = client->QueryCurrentConnection(iface, &error);
    // No connection is accepted here: the interface may disconnect between the two dumps, and the
    // query then gives 5023.
    if (connection) {
      EXPECT_LE(connection->ssid.size(), 32u);
    }
  }
}

}  // namespace

namespace {

TEST(Wlan, SsidElementOfAnAccessPoint) {
  using Bytes = std::vector<uint8_t>;
  struct {
    const char* name;
    Bytes ies;
    std::optional<std::string> want;
  } cases[] = {
      {"first element", {0, 4, 'h', 'o', 'm', 'e', 1, 1, 0x82}, "home"},
      {"after other elements", {1, 2, 0x82, 0x84, 0, 3, 'n', 'e', 't'}, "net"},
      {"hidden network: empty SSID", {0, 0, 1, 1, 0x82}, ""},
      {"length past the end", {0, 9, 'a', 'b'}, std::nullopt},
      {"other element past the end", {1, 200, 0, 1, 'x'}, std::nullopt},
      {"longer than 32 bytes",
       [] {
         // Id 0 and length 33, then 33 bytes of payload, make 35 in all: the element is whole, and
         // only the 32-byte limit rejects it.
         Bytes b{0, 33};
         b.resize(35, 'x');
         return b;
       }(),
       std::nullopt},
      {"no SSID element", {1, 1, 0x82}, std::nullopt},
      {"one stray byte", {0}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::wlan::SsidFromInformationElements(c.ies.data(), c.ies.size()), c.want) << c.name;
  }
}

}  // namespace
