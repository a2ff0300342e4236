// Several processes reporting at once, as far as the per-user event counter
// goes: each takes the counter's file lock, reads the file, writes the next
// value and lets go, once per event, as FarselClient::NextLogId does. Prints
// the wall time from the first process's start until the last has counted
// its last event; fails when a count is lost.
//   farsel_counter_bench [--processes P] [--events N] [--folder DIR]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "farsel_sdk/src/report/client/event_counter.h"
#include "farsel_sdk/src/report/utils/farselutils.h"
#include "farsel_sdk/src/report/utils/ini_file.h"

int main(int argc, char** argv) {
  int processes = 4;
  int events = 2000;
  std::string folder = std::filesystem::temp_directory_path() / ("farsel_counter_bench." + std::to_string(getpid()));
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--processes") {
      processes = std::atoi(argv[i + 1]);
    } else if (name == "--events") {
      events = std::atoi(argv[i + 1]);
    } else if (name == "--folder") {
      folder = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: farsel_counter_bench [--processes P] [--events N] [--folder DIR]\n");
      return 2;
    }
  }
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/counter.ini";
  std::filesystem::remove(file);
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t child = fork();
    if (child == 0) {
      Farsel::EventCounter counter;
      for (int e = 0; e < events; ++e) counter.Next(utils::Utf8ToWide(file), u"bench");
      _exit(0);
    }
    children.push_back(child);
  }
  bool failed = false;
  for (const pid_t child : children) {
    int status = 0;
    failed |= waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto stored = utils::ini::FindValue(utils::ini::ReadFileText(utils::Utf8ToWide(file)), u"bench", u"logid");
  const long long counted = stored ? Farsel::ParseCount(*stored) : 0;
  std::printf("| %d | %d | %.3f | %.1f | %lld |\n", processes, events, seconds, seconds * 1e6 / (processes * events),
              counted);
  std::filesystem::remove_all(folder);
  if (failed || counted != static_cast<long long>(processes) * events) {
    std::fprintf(stderr, "counted %lld of %lld events\n", counted, static_cast<long long>(processes) * events);
    return 1;
  }
  return 0;
}
