// Test peer. Usage (first argument after the program):
//   (none) | wait        print "ready" and wait to be killed
//   spin                 print "ready" and keep one processor busy
//   exit <code>          exit with that code
//   hold-mutex <name> <global 0|1>
//                        take the named mutex, print "acquired", "exists" or
//                        "failed", and wait to be killed
//   hold-sqlite <file>...
//                        take the write lock of each SQLite file (a hive, a
//                        database; BEGIN IMMEDIATE), print "held" or
//                        "failed", and wait to be killed, which releases them
//   anything else        write how it was started (arguments, command line,
//                        environment, folder) as JSON to
//                        <root>/test_child_report.json and exit with 42
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/base/encoding.h"
#include "common/base/named_mutex.h"
#include "platform/machine/root_dir.h"
#include "platform/process/cmdline.h"

extern char** environ;

namespace {

[[noreturn]] void ReadyAndWait(bool spin) {
  std::printf("ready\n");
  std::fflush(stdout);
  volatile uint64_t counter = 0;
  for (;;) {
    if (spin) {
      counter = counter + 1;
    } else {
      ::pause();
    }
  }
}

int Report(int argc, char** argv) {
  nlohmann::json report;
  std::vector<std::string> args(argv, argv + argc);
  report["argv"] = args;
  report["command_line"] = base::WideToUtf8(platform::cmdline::CurrentCommandLine());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  report["env"] = env;
  std::error_code ec;
  report["cwd"] = std::filesystem::current_path(ec).string();
  const auto path = platform::root::RootDir() / "test_child_report.json";
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << report.dump();
  }
  std::filesystem::rename(tmp, path, ec);
  return 42;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "wait";
  if (command == "wait") ReadyAndWait(false);
  if (command == "spin") ReadyAndWait(true);
  if (command == "exit" && argc > 2) return std::atoi(argv[2]);
  if (command == "hold-mutex" && argc > 3) {
    const auto result = base::TryAcquireNamedMutex(argv[2], std::string(argv[3]) == "1");
    const char* word = result == base::NamedMutexResult::kAcquired        ? "acquired"
                       : result == base::NamedMutexResult::kAlreadyExists ? "exists"
                                                                          : "failed";
    std::printf("%s\n", word);
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (command == "hold-sqlite" && argc > 2) {
    bool held = true;
    for (int i = 2; i < argc && held; ++i) {
      // Left open on purpose: the locks go with the process. A write under
      // way elsewhere is waited for.
      sqlite3* db = nullptr;
      held = sqlite3_open_v2(argv[i], &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
             sqlite3_busy_timeout(db, 60000) == SQLITE_OK &&
             sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    std::printf("%s\n", held ? "held" : "failed");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  return Report(argc, argv);
}
