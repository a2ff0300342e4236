// The report collector as a program, for end-to-end tests and the demo:
//   fake_collector [--mode MODE] [--slow-ms N] [--port N] [--deployment FILE]
//                  [--control FIFO] [--key FILE]
// Listens on 127.0.0.1 (a free port unless given) with an RSA key pair made
// now; with --key, the pair in FILE (a PEM private key), made and written
// there first when FILE does not exist, so that a collector started again
// decrypts what the SDK packed for the one before. With --deployment it writes the deployment settings that point the
// installer here (name the file in NUVAREL_DEPLOYMENT).
//
// Standard output, one JSON object a line:
//   {"ready": {"port": N, "public_key": PEM, "deployment": FILE}}   first
//   {"connection": .., "app_key": .., "event_code": .., "event_time": ..,
//    "frs_key": .., "params": {..}}                                  each event
//   {"counts": {"connections", "requests", "events", "undecodable", "verdicts"}}
// Requests that do not decode are described on standard error.
//
// Commands, one a line, on standard input and, with --control, on a named
// pipe made at FIFO (for a collector started with standard input on
// /dev/null): "mode MODE [SLOW_MS]" (acknowledged with {"mode": MODE}),
// "count" (prints the counts), "stop". "stop", SIGTERM or SIGINT stop the
// collector: it prints the counts and exits 0. The end of standard input
// stops only the reading of standard input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "testing/fake_collector/fake_collector.h"

namespace {

std::mutex output_mutex;

void PrintLine(const nlohmann::json& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

int Usage() {
  std::cerr << "usage: fake_collector [--mode ok|fail|close|garbage|silent|slow] [--slow-ms N] [--port N] "
               "[--deployment FILE] [--control FIFO] [--key FILE]\n";
  return 2;
}

enum class Outcome { kDone, kStop, kUnknown };

// Runs one command line.
Outcome Command(fake_collector::FakeCollector& collector, const std::string& line) {
  std::istringstream words(line);
  std::string verb, mode_name;
  int slow_ms = fake_collector::FakeCollector::kDefaultSlowMs;
  words >> verb;
  if (verb == "stop") return Outcome::kStop;
  if (verb == "count") {
    PrintLine({{"counts", collector.counts().ToJson()}});
    return Outcome::kDone;
  }
  if (verb != "mode" || !(words >> mode_name)) return Outcome::kUnknown;
  const auto mode = fake_collector::ParseMode(mode_name);
  if (!mode) return Outcome::kUnknown;
  if (!(words >> slow_ms)) slow_ms = fake_collector::FakeCollector::kDefaultSlowMs;
  collector.SetMode(*mode, slow_ms);
  PrintLine({{"mode", fake_collector::ModeName(*mode)}});
  return Outcome::kDone;
}

// Lines read from one command source.
struct CommandInput {
  int fd = -1;
  std::string pending;
};

}  // namespace

int main(int argc, char** argv) {
  fake_collector::FakeCollector::Options options;
  std::string deployment;
  std::string control;
  std::string key_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--mode") {
      const auto mode = fake_collector::ParseMode(value);
      if (!mode) return Usage();
      options.mode = *mode;
    } else if (arg == "--slow-ms") {
      options.slow_ms = std::atoi(value.c_str());
    } else if (arg == "--port") {
      options.port = static_cast<uint16_t>(std::atoi(value.c_str()));
    } else if (arg == "--deployment") {
      deployment = value;
    } else if (arg == "--control") {
      control = value;
    } else if (arg == "--key") {
      key_file = value;
    } else {
      return Usage();
    }
  }

  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals arrive only through the signalfd below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);

  if (key_file.empty()) {
    options.keys = fake_collector::KeyPair::Generate();
  } else if (std::ifstream in(key_file); in) {
    std::stringstream pem;
    pem << in.rdbuf();
    options.keys = fake_collector::KeyPair::FromPrivatePem(pem.str());
  } else if ((options.keys = fake_collector::KeyPair::Generate())) {
    std::ofstream out(key_file, std::ios::trunc);
    out << options.keys->private_key_pem();
    if (!out.flush()) options.keys = nullptr;
  }
  if (!options.keys) {
    std::cerr << "fake_collector: no key pair" << (key_file.empty() ? "" : " in " + key_file) << "\n";
    return 1;
  }
  // Printed from the first connection on: a client that retries against a
  // fixed port may deliver the moment the collector listens.
  options.event_sink = [](const fake_collector::ReceivedEvent& event) { PrintLine(event.ToJson()); };
  options.error_sink = [](const std::string& text) {
    std::lock_guard lock(output_mutex);
    std::cerr << "fake_collector: " << text << std::endl;
  };
  std::string error;
  auto collector = fake_collector::FakeCollector::Start(options, &error);
  if (!collector) {
    std::cerr << "fake_collector: " << error << "\n";
    return 1;
  }
  if (!deployment.empty()) {
    std::ofstream out(deployment, std::ios::trunc);
    out << collector->DeploymentSettings().dump(2) << "\n";
    if (!out.flush()) {
      std::cerr << "fake_collector: cannot write " << deployment << "\n";
      return 1;
    }
  }
  PrintLine({{"ready",
              {{"port", collector->port()}, {"public_key", collector->public_key_pem()}, {"deployment", deployment}}}});

  CommandInput inputs[2] = {{STDIN_FILENO, {}}, {-1, {}}};
  if (!control.empty()) {
    if (mkfifo(control.c_str(), 0600) != 0 && errno != EEXIST) {
      std::cerr << "fake_collector: cannot make " << control << "\n";
      return 1;
    }
    // Opened for writing too, so the pipe never reads as ended when a
    // writer closes it.
    inputs[1].fd = open(control.c_str(), O_RDWR | O_CLOEXEC);
  }
  bool stop = false;
  while (!stop) {
    pollfd fds[3] = {{signal_fd, POLLIN, 0}, {inputs[0].fd, POLLIN, 0}, {inputs[1].fd, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents != 0) break;
    for (int i = 0; i < 2 && !stop; ++i) {
      CommandInput& input = inputs[i];
      if (fds[i + 1].revents == 0) continue;
      char buffer[1024];
      const ssize_t n = read(input.fd, buffer, sizeof buffer);
      if (n <= 0) {
        input.fd = -1;  // poll skips negative descriptors
        continue;
      }
      input.pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; !stop && (end = input.pending.find('\n')) != std::string::npos;) {
        const std::string line = input.pending.substr(0, end);
        input.pending.erase(0, end + 1);
        if (line.empty()) continue;
        const Outcome outcome = Command(*collector, line);
        if (outcome == Outcome::kStop) stop = true;
        if (outcome == Outcome::kUnknown) std::cerr << "fake_collector: unknown command: " << line << "\n";
      }
    }
  }
  collector->Stop();
  if (inputs[1].fd >= 0) close(inputs[1].fd);
  if (!control.empty()) unlink(control.c_str());
  PrintLine({{"counts", collector->counts().ToJson()}});
  return 0;
}
