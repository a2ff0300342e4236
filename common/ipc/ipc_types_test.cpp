/*
 * Checks the name table, the set of probed targets and the marker names, with ids that have no
 * entry among the cases.
 */
#include "common/ipc/ipc_types.h"

#include <gtest/gtest.h>

namespace ipc {
namespace {

TEST(IpcClientTypes, NamesOfTheTable) {
  const struct {
    int32_t id;
    const char* name;
  } cases[] = {
      {0, "UNKNOWN"},      {10001, "AppStore"},         {10006, "Assistant"},
      {10007, "UNKNOWN"},  {10008, "Installer"},        {10011, "InstallerDownloader"},
      {10012, "UNKNOWN"},  {10015, "kAiAssistant"},     {10019, "NuvarelSetup"},
      {20001, "VuzizEri"}, {80001, "AppletSdkAdapter"}, {-1, "UNKNOWN"},
      {99999, "UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientTypeName(static_cast<ClientType>(c.id)), c.name) << c.id;
}

// Walks ids on both sides of the mask's range, 10001 to 10018, so a wrong bound or a stray bit
// shows up as an extra id.
TEST(IpcClientTypes, ProbedTargetsAreExactlyTheSix) {
  std::vector<int32_t> probed;
  for (int32_t id = 9990; id <= 10030; ++id) {
    if (IsProbedClient(static_cast<ClientType>(id))) probed.push_back(id);
  }
  EXPECT_EQ(probed, (std::vector<int32_t>{10001, 10002, 10003, 10006, 10015, 10018}));
  EXPECT_FALSE(IsProbedClient(VuzizEri));
}

TEST(IpcClientTypes, InitedMarkerNames) {
  EXPECT_EQ(MakeInitedMutexName(Installer, true), "Global\\nuvarel_ipc_inited_Installer");
  EXPECT_EQ(MakeInitedMutexName(Installer, false), "nuvarel_ipc_inited_Installer");
  // An id without a name of its own still gives a well-formed marker name.
  EXPECT_EQ(MakeInitedMutexName(static_cast<ClientType>(10007), false), "nuvarel_ipc_inited_UNKNOWN");
}

}  // namespace
}  // namespace ipc
