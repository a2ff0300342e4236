// sdk_listener: a stand-in for the SDK process (client type 20001,
// "VuzizEri") in the tests of the installer's messages to it.
//
//   sdk_listener [--only Global|Local]
//       Receives on the channel of client type 20001 in the Global and in
//       the Local namespace at once (or in the one named); prints "ready"
//       once it listens, then
//       one JSON line per message:
//         {"ns":"Global"|"Local","msg_id":...,"from":...,"data":...,
//          "unique_id":"...","send_time_us":...,"handle_self_ipc":...}
//       Text that is not a packet prints {"ns":...,"invalid":"<text>"}.
//       Runs until it is killed.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/ipc_packet.h"
#include "common/ipc/ipc_types.h"
#include "platform/process/ipc.h"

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

int main(int argc, char** argv) {
  bool want_global = true;
  bool want_local = true;
  if (argc == 3 && std::string(argv[1]) == "--only" &&
      (std::string(argv[2]) == "Global" || std::string(argv[2]) == "Local")) {
    want_global = std::string(argv[2]) == "Global";
    want_local = !want_global;
  } else if (argc != 1) {
    std::cerr << "usage: sdk_listener [--only Global|Local]\n";
    return 2;
  }
  const std::string& name = ipc::ClientTypeName(ipc::VuzizEri);
  platform::ipc::Channel global(name, true);
  platform::ipc::Channel local(name, false);
  if ((want_global && !global.Connect(platform::ipc::Channel::Mode::kReceiver)) ||
      (want_local && !local.Connect(platform::ipc::Channel::Mode::kReceiver))) {
    std::cerr << "sdk_listener: cannot listen on " << name << '\n';
    return 1;
  }
  std::vector<std::thread> threads;
  if (want_global) threads.emplace_back(Receive, std::ref(global));
  if (want_local) threads.emplace_back(Receive, std::ref(local));
  Print("ready");
  for (std::thread& t : threads) t.join();  // never returns: the process is killed
  return 0;
}
