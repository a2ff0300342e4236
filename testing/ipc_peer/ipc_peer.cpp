// ipc_peer: the other end of the IPC tests.
//
//   ipc_peer listen <type> [--stay] [--handle ID]... [--throw ID]
//                   [--answer QID=JSON]... [--answer-throw QID]
//       Listens as <type>; prints "ready" once listening, then one JSON line
//       for each dispatched packet and answered query; stops when stdin
//       closes, printing "done" after its shutdown. With --stay (first
//       option) it goes on after stdin closes, until it is killed.
//   ipc_peer send <from> <to> <msg id> <data JSON> [--global true|false]
//                 [--self] [--times N] [--to-pid PID]
//       Prints 1 or 0 per send; exit code 0 when every send was taken.
//   ipc_peer raw <channel> <global 0|1> <text>
//       Sends <text> and a NUL as they are; "$PID" becomes this process's id.
//   ipc_peer query <from> <to> <query id> <data JSON> <timeout ms> [--global true|false]
//       Prints {"answer":...,"status":...}.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/env/multi_inst.h"
#include "common/ipc/ipc_context.h"
#include "common/ipc/ipc_query.h"
#include "platform/process/ipc.h"

namespace {

using nlohmann::json;

int Usage() {
  std::cerr << "usage: ipc_peer listen|send|raw|query ...\n";
  return 2;
}

std::optional<bool> ParseFlag(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

int Listen(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const auto type = static_cast<ipc::ClientType>(std::stoi(args[0]));
  auto mu = std::make_shared<std::mutex>();
  auto log = [mu](const json& line) {
    std::lock_guard lock(*mu);
    std::cout << (line.is_string() ? line.get<std::string>() : line.dump()) << std::endl;
  };
  auto& context = ipc::IpcContext::Instance();
  const bool stay = args.size() > 1 && args[1] == "--stay";
  for (std::size_t i = stay ? 2 : 1; i + 1 < args.size(); i += 2) {
    const std::string& opt = args[i];
    const std::string& value = args[i + 1];
    if (opt == "--handle" || opt == "--throw") {
      const bool throws = opt == "--throw";
      context.msg_handler()->Register({std::stoi(value), [log, throws](std::shared_ptr<ipc::IpcPacket> p) {
                                         if (throws) throw std::runtime_error("handler failed");
                                         log(json{{"msg_id", p->msg_id},
                                                  {"from", static_cast<int32_t>(p->from)},
                                                  {"data", p->data},
                                                  {"unique_id", p->unique_id.value_or("")},
                                                  {"pid", ::getpid()}});
                                         return true;
                                       }});
    } else if (opt == "--answer") {
      const auto eq = value.find('=');
      const json answer = json::parse(value.substr(eq + 1));
      context.query_responser()->Register({std::stoi(value.substr(0, eq)), [log, answer](const json& data) {
                                             log(json{{"query", data}});
                                             return answer;
                                           }});
    } else if (opt == "--answer-throw") {
      context.query_responser()->Register(
          {std::stoi(value), [](const json&) -> json { throw std::runtime_error("answer failed"); }});
    } else {
      return Usage();
    }
  }
  context.Init(type);
  log("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // Started without a stdin of its own (tests' TestChild): ended by a kill.
  while (stay) ::pause();
  context.Uninit();
  log("done");
  return 0;
}

int Send(const std::vector<std::string>& args) {
  if (args.size() < 4) return Usage();
  std::optional<bool> global;
  bool self = false;
  int times = 1;
  std::optional<uint64_t> to_pid;
  for (std::size_t i = 4; i < args.size(); ++i) {
    if (args[i] == "--self") {
      self = true;
    } else if (args[i] == "--global" && i + 1 < args.size()) {
      global = ParseFlag(args[++i]);
    } else if (args[i] == "--times" && i + 1 < args.size()) {
      times = std::stoi(args[++i]);
    } else if (args[i] == "--to-pid" && i + 1 < args.size()) {
      to_pid = std::stoull(args[++i]);
    } else {
      return Usage();
    }
  }
  auto& context = ipc::IpcContext::Instance();
  context.Init(static_cast<ipc::ClientType>(std::stoi(args[0])));
  auto packet = ipc::MakeIpcPacket(static_cast<ipc::ClientType>(std::stoi(args[1])), std::stoi(args[2]),
                                   json::parse(args[3]), self);
  if (to_pid) packet->to_process_id = *to_pid;
  bool all = true;
  for (int i = 0; i < times; ++i) {
    const bool sent = ipc::SendPacket(packet, global);
    std::cout << (sent ? 1 : 0) << std::endl;
    all = all && sent;
  }
  context.Uninit();
  return all ? 0 : 1;
}

int Raw(const std::vector<std::string>& args) {
  if (args.size() != 3) return Usage();
  std::string text = args[2];
  const std::string pid = std::to_string(::getpid());
  for (std::size_t at = text.find("$PID"); at != std::string::npos; at = text.find("$PID", at + pid.size())) {
    text.replace(at, 4, pid);
  }
  text.push_back('\0');
  platform::ipc::Channel channel(args[0], args[1] == "1");
  return channel.Connect(platform::ipc::Channel::Mode::kSender) && channel.Send(text) ? 0 : 1;
}

int Query(const std::vector<std::string>& args) {
  if (args.size() < 5) return Usage();
  std::optional<bool> global;
  if (args.size() == 7 && args[5] == "--global") global = ParseFlag(args[6]);
  auto& context = ipc::IpcContext::Instance();
  context.Init(static_cast<ipc::ClientType>(std::stoi(args[0])));
  const ipc::QueryResult r =
      ipc::IpcQuerier::QueryCore(static_cast<ipc::ClientType>(std::stoi(args[1])), std::stoi(args[2]),
                                 json::parse(args[3]), std::stoull(args[4]), global);
  std::cout << json{{"status", r.status}, {"answer", r.answer}}.dump() << std::endl;
  context.Uninit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  MultiInst::GetInstance().Init(u"Nuvarel");
  try {
    if (mode == "listen") return Listen(args);
    if (mode == "send") return Send(args);
    if (mode == "raw") return Raw(args);
    if (mode == "query") return Query(args);
  } catch (const std::exception& e) {
    std::cerr << "ipc_peer: " << e.what() << '\n';
    return 3;
  }
  return Usage();
}
