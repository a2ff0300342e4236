// The product's servers as one program, for the demo, benchmarks and manual
// runs:
//   fake_backend --state-dir DIR [--fixtures DIR] [--newer-installer FILE]
//                [--throttle BYTES_PER_S] [--fail-downloads N]
//                [--wrong-md5 NAME] [--pad-mib N] [--store] [--no-collector]
//                [--runnable-client]
// Prints one JSON line once it serves:
//   {"ready": {"deployment": FILE, "web_api": HOST, "components": [...]}}
// and runs until SIGINT, SIGTERM or "stop" on standard input; then it prints
//   {"web_requests": [PATH, ...], "download_requests": N}
// Name the deployment file in NUVAREL_DEPLOYMENT for the installer.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "testing/fake_backend/fake_backend.h"
#include "testing/range_server/range_server.h"
#include "testing/web_api_server/web_api_server.h"

namespace {

int Usage() {
  std::cerr << "usage: fake_backend --state-dir DIR [--fixtures DIR] [--newer-installer FILE] [--throttle BPS]\n"
               "                    [--fail-downloads N] [--wrong-md5 NAME] [--pad-mib N] [--store] [--no-collector]\n"
               "                    [--runnable-client]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fake_backend::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(Usage());
      return argv[++i];
    };
    if (arg == "--state-dir") {
      options.state_dir = next();
    } else if (arg == "--fixtures") {
      options.fixtures = next();
    } else if (arg == "--newer-installer") {
      options.newer_installer = next();
    } else if (arg == "--throttle") {
      options.throttle_bytes_per_second = std::stoll(next());
    } else if (arg == "--fail-downloads") {
      options.fail_downloads = std::stoi(next());
    } else if (arg == "--wrong-md5") {
      options.wrong_md5 = next();
    } else if (arg == "--pad-mib") {
      options.pad_bytes = std::stoll(next()) * 1024 * 1024;
    } else if (arg == "--store") {
      options.store = true;
    } else if (arg == "--no-collector") {
      options.collector = false;
    } else if (arg == "--runnable-client") {
      options.runnable_client = true;
    } else {
      return Usage();
    }
  }
  if (options.state_dir.empty()) return Usage();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the servers' threads start
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);

  std::string error;
  const auto backend = fake_backend::FakeBackend::Start(options, &error);
  if (!backend) {
    std::cerr << "fake_backend: " << error << "\n";
    return 1;
  }
  nlohmann::json ready{{"deployment", backend->deployment_file().string()},
                       {"web_api", backend->web_api().HostPort()},
                       {"components", backend->client_update()["components"]}};
  std::cout << nlohmann::json{{"ready", ready}}.dump() << std::endl;

  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  std::string input;
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents) {
      char buffer[256];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
      if (n <= 0) {
        fds[1].fd = -1;  // standard input closed: only a signal ends us
        continue;
      }
      input.append(buffer, static_cast<size_t>(n));
      if (input.find("stop") != std::string::npos) break;
    }
  }
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& r : backend->web_api().Requests()) paths.push_back(r.path);
  const size_t downloads = backend->downloads().requests().size();
  backend->Stop();
  std::cout << nlohmann::json{{"web_requests", paths}, {"download_requests", downloads}}.dump() << std::endl;
  return 0;
}
