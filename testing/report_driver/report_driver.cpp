// Reports events through the reporting SDK's transport manager, as the
// installer does, for end-to-end tests and the benchmark:
//   farsel_report_driver --port N --key PEM_FILE --db FOLDER [--events N]
//                        [--first N] [--reload-ms N] [--stop-wait-ms N]
//                        [--storage 0|1]
// The events go to 127.0.0.1:N, each "e2e_event" with the parameter "n"
// (first, first + 1, ...), stored in FOLDER. Standard output, one JSON
// object a line: {"reported": N} once every event is handed over, then, at
// SIGTERM or SIGINT, the transport is stopped and {"stopped": true,
// "drained": bool, "cpu_ms": N} (the processor time the program used)
// printed before the program exits 0.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "farsel_sdk/src/report/client/active_config.h"
#include "farsel_sdk/src/report/request/farsel_request.h"
#include "farsel_sdk/src/report/transport/transport_mgr.h"
#include "farsel_sdk/src/report/utils/log/log.h"

namespace {

int Usage() {
  std::cerr << "usage: farsel_report_driver --port N --key PEM_FILE --db FOLDER [--events N] [--first N] "
               "[--reload-ms N] [--stop-wait-ms N] [--storage 0|1]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken by sigwait below; blocked before any thread starts so that no
  // other thread receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  int port = 0;
  long events = 0, first = 0, reload_ms = 5000, stop_wait_ms = 1000, storage = 1;
  std::string key_file, db;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--port") {
      port = std::atoi(value.c_str());
    } else if (name == "--key") {
      key_file = value;
    } else if (name == "--db") {
      db = value;
    } else if (name == "--events") {
      events = std::atol(value.c_str());
    } else if (name == "--first") {
      first = std::atol(value.c_str());
    } else if (name == "--reload-ms") {
      reload_ms = std::atol(value.c_str());
    } else if (name == "--storage") {
      storage = std::atol(value.c_str());
    } else if (name == "--stop-wait-ms") {
      stop_wait_ms = std::atol(value.c_str());
    } else {
      return Usage();
    }
  }
  if (port <= 0 || key_file.empty() || db.empty()) return Usage();
  std::ifstream key_in(key_file);
  std::stringstream key;
  key << key_in.rdbuf();

  Farsel::SetLogOff(true);
  FarselConfig& config = Farsel::MutableActiveConfig();
  config.app_key = "E2EAPPKEY0000001";
  config.report_host = "127.0.0.1";
  config.report_port = static_cast<uint16_t>(port);
  config.report_public_key = key.str();
  config.db_path = db;
  config.stop_wait_ms = static_cast<int32_t>(stop_wait_ms);
  config.storage_enabled = static_cast<int32_t>(storage);

  TransportMgr::Options options;
  options.reload_interval = std::chrono::milliseconds(reload_ms);
  TransportMgr::SetInstanceOptions(options);
  TransportMgr& manager = TransportMgr::GetInstance();
  manager.Start();

  for (long n = first; n < first + events; ++n) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto request = FarselRequest::Build(
        "e2e_event", {{"n", std::to_string(n)}, {"event_time", std::to_string(now)}, {"report_count", "0"}});
    if (request->frame.empty()) {
      std::cerr << "event " << n << " could not be packed\n";
      return 1;
    }
    request->event_time = now;
    manager.AddRequest(std::move(request));
  }
  std::cout << nlohmann::json{{"reported", events}}.dump() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  manager.Stop();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const int64_t cpu_ms =
      (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
  std::cout << nlohmann::json{{"stopped", true}, {"drained", manager.drained()}, {"cpu_ms", cpu_ms}}.dump()
            << std::endl;
  Farsel::ShutdownLog();
  return 0;
}
