// Stand-in for the engine's client, built as NuvarelStore.exe, so that a
// process snapshot finds it by that name. Every start appends one JSON line
// {"argv": [...], "cwd": "...", "pid": N, "euid": N} to
// <root>/fake_client/starts.jsonl.
//
//   NuvarelStore.exe listen [--type N] [--answer QID=JSON]... [--hold QID]...
//       Listens as client type N (default 10001, the client) and prints
//       "ready", then one JSON line per message {"msg_id", "from", "data",
//       "handle_self_ipc"} and per query {"query", "data"}. A query named by
//       --answer is answered at once; one named by --hold is printed and
//       answered only after 60 s, so the asker's time-out comes first. Runs
//       until killed. It also obeys the test's control message
//       (testing_support::kFakeClientControlMsg): {"send": {"to": TYPE,
//       "msg_id": ID, "data": JSON}} sends that message from the client
//       (Global namespace) and prints {"sent": true|false}; {"exit": CODE}
//       prints {"exit": CODE} and ends the client with that code.
//   NuvarelStore.exe deaf
//       Runs without listening: prints "ready" and waits to be killed.
//   anything else (how the installer starts the client)
//       Only records the start and exits with 0.
#include "testing/fake_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/ipc_context.h"
#include "common/ipc/ipc_query.h"
#include "platform/machine/root_dir.h"

namespace {

using nlohmann::json;

void RecordStart(int argc, char** argv) {
  std::error_code ec;
  const std::filesystem::path folder = platform::root::RootDir() / "fake_client";
  std::filesystem::create_directories(folder, ec);
  json line{{"argv", std::vector<std::string>(argv, argv + argc)},
            {"cwd", std::filesystem::current_path(ec).string()},
            {"pid", ::getpid()},
            {"euid", ::geteuid()}};
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  const int fd = ::open((folder / "starts.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write, so lines of clients started at the same time never mix.
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

int Listen(const std::vector<std::string>& args) {
  auto mu = std::make_shared<std::mutex>();
  auto print = [mu](const json& line) {
    std::lock_guard lock(*mu);
    std::cout << (line.is_string() ? line.get<std::string>() : line.dump()) << std::endl;
  };
  auto type = ipc::AppStore;
  auto& context = ipc::IpcContext::Instance();
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--type") {
      type = static_cast<ipc::ClientType>(std::stoi(args[i + 1]));
    } else if (args[i] == "--answer") {
      const auto eq = args[i + 1].find('=');
      if (eq == std::string::npos) return 2;
      const int32_t id = std::stoi(args[i + 1].substr(0, eq));
      const json answer = json::parse(args[i + 1].substr(eq + 1));
      context.query_responser()->Register({id, [print, id, answer](const json& data) {
                                             print(json{{"query", id}, {"data", data}});
                                             return answer;
                                           }});
    } else if (args[i] == "--hold") {
      const int32_t id = std::stoi(args[i + 1]);
      context.query_responser()->Register({id, [print, id](const json& data) {
                                             print(json{{"query", id}, {"data", data}});
                                             std::this_thread::sleep_for(std::chrono::seconds(60));
                                             return json(nullptr);
                                           }});
    } else {
      return 2;
    }
  }
  context.msg_handler()->Register({testing_support::kFakeClientControlMsg, [print](std::shared_ptr<ipc::IpcPacket> p) {
                                     const json& data = p->data;
                                     if (data.contains("send")) {
                                       const json& send = data.at("send");
                                       auto packet = ipc::MakeIpcPacket(
                                           static_cast<ipc::ClientType>(send.at("to").get<int32_t>()),
                                           send.at("msg_id").get<int32_t>(), send.value("data", json()), false);
                                       print(json{{"sent", ipc::SendPacket(packet, true)}});
                                     }
                                     if (data.contains("exit")) {
                                       print(json{{"exit", data.at("exit")}});
                                       std::_Exit(data.at("exit").get<int>());
                                     }
                                     return true;
                                   }});
  for (const int32_t id : {10003, 10011}) {
    context.msg_handler()->Register({id, [print](std::shared_ptr<ipc::IpcPacket> p) {
                                       print(json{{"msg_id", p->msg_id},
                                                  {"from", static_cast<int32_t>(p->from)},
                                                  {"data", p->data},
                                                  {"handle_self_ipc", p->handle_self_ipc.value_or(false)}});
                                       return true;
                                     }});
  }
  context.Init(type);
  print("ready");
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  RecordStart(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "listen") return Listen(std::vector<std::string>(argv + 2, argv + argc));
  if (mode == "deaf") {
    std::cout << "ready" << std::endl;
    for (;;) ::pause();
  }
  return 0;
}
