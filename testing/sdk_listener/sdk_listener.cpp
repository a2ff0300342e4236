// sdk_listener: a stand-in for the SDK process (client type 20001,
// "VuzizEri") in the tests of the installer's messages to it.
//
//   sdk_listener
//       Receives on the channel of client type 20001 in the Global and in
//       the Local namespace at once; prints "ready" once both listen, then
//       one JSON line per message:
//         {"ns":"Global"|"Local","msg_id":...,"from":...,"data":...,
//          "unique_id":"...","send_time_us":...,"handle_self_ipc":...}
//       Text that is not a packet prints {"ns":...,"invalid":"<text>"}.
//       Runs until it is killed.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/ipc/ipc_packet.h"
#include "common/ipc/ipc_types.h"
#include "platform/ipc.h"

namespace {

std::mutex g_out;

void Print(const nlohmann::json& line) {
  std::lock_guard lock(g_out);
  std::cout << (line.is_string() ? line.get<std::string>() : line.dump()) << std::endl;
}

void Receive(platform::ipc::Channel& channel) {
  const char* ns = channel.global() ? "Global" : "Local";
  for (;;) {
    const auto message = channel.Receive(std::chrono::seconds(1));
    if (!message) continue;
    const auto packet = ipc::ParseWirePacket(message->data);
    if (!packet) {
      Print({{"ns", ns}, {"invalid", message->data}});
      continue;
    }
    Print({{"ns", ns},
           {"msg_id", packet->msg_id},
           {"from", static_cast<int32_t>(packet->from)},
           {"data", packet->data},
           {"unique_id", packet->unique_id.value_or("")},
           {"send_time_us", packet->send_time_us.value_or(0)},
           {"handle_self_ipc", packet->handle_self_ipc.value_or(false)}});
  }
}

}  // namespace

int main() {
  const std::string& name = ipc::ClientTypeName(ipc::VuzizEri);
  platform::ipc::Channel global(name, true);
  platform::ipc::Channel local(name, false);
  if (!global.Connect(platform::ipc::Channel::Mode::kReceiver) ||
      !local.Connect(platform::ipc::Channel::Mode::kReceiver)) {
    std::cerr << "sdk_listener: cannot listen on " << name << '\n';
    return 1;
  }
  std::thread global_thread(Receive, std::ref(global));
  std::thread local_thread(Receive, std::ref(local));
  Print("ready");
  global_thread.join();  // never returns: the process is killed
  local_thread.join();
  return 0;
}
