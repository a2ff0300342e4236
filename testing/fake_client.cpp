#include "testing/fake_client.h"

#include <fstream>
#include <thread>

#include "platform/machine/root_dir.h"

namespace testing_support {

std::filesystem::path FakeClientPath() {
#ifdef NUVAREL_BIN_DIR
  return std::filesystem::path(NUVAREL_BIN_DIR) / "NuvarelStore.exe";
#else
  return std::filesystem::path("NuvarelStore.exe");
#endif
}

bool InstallFakeClient(const std::filesystem::path& host_folder) {
  // The result is not looked at: if the folder could not be made, the copy below fails and returns
  // false.
  std::error_code ec;
  std::filesystem::create_directories(host_folder, ec);
  return std::filesystem::copy_file(FakeClientPath(), host_folder / "NuvarelStore.exe",
                                    std::filesystem::copy_options::overwrite_existing, ec);
}

std::optional<TestChild> StartFakeClient(const std::vector<std::string>& args) {
  auto child = StartTestChild(args, FakeClientPath());
  // A child whose first line is anything but "ready" counts as not started.
  if (!child || child->ReadLine() != "ready") return std::nullopt;
  return child;
}

std::vector<std::string> FakeClientStarts() {
  std::vector<std::string> lines;
  std::ifstream in(platform::root::RootDir() / "fake_client" / "starts.jsonl");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> WaitForFakeClientStarts(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lines = FakeClientStarts();
    // The file is read before the clock is checked, so a zero timeout still returns what is there.
    if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testing_support
