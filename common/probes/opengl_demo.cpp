#include "common/probes/opengl_demo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/base/registry.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "platform/access/who_may_change.h"
#include "platform/files/fs.h"
#include "platform/process/process.h"

namespace {

constexpr char16_t kValueName[] = u"OpenglDemoResult";

// The background check of GetOpenglDemoResult and the checker process while
// one runs, so that shutdown can end both.
struct Demo {
  std::mutex mutex;
  std::thread thread;
  bool started = false;
  bool stopping = false;
  platform::process::Process* running = nullptr;
};

Demo& TheDemo() {
  static Demo* const demo = new Demo;  // its thread may outlive static destruction otherwise
  return *demo;
}

int32_t StoredResult(uint64_t default_value) {
  return static_cast<int32_t>(
      base::RegReadQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetEnvKey(), kValueName, default_value));
}

int32_t Store(int32_t result) {
  // Sign-extended, as a negative launch error would be on Windows.
  if (!base::RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetEnvKey(), kValueName,
                           static_cast<uint64_t>(static_cast<int64_t>(result)))) {
    LogCallSite("[ERROR] OpenglDemoResult could not be written")();
  }
  return result;
}

// Runs the checker and answers what is to be stored; nullopt when shutdown
// stopped it (nothing is stored then, and the next run checks again).
std::optional<int32_t> RunChecker(const std::filesystem::path& program, const std::filesystem::path& folder,
                                  std::chrono::milliseconds time_limit) {
  Demo& demo = TheDemo();
  platform::process::SpawnOptions options;
  options.working_dir = folder;
  int error = 0;
  std::unique_lock lock(demo.mutex);
  if (demo.stopping) return std::nullopt;
  auto child = platform::process::Spawn(program, {program.string()}, options, &error);
  if (!child) return static_cast<int32_t>(platform::process::Win32ErrorFromErrno(error));
  demo.running = &*child;
  lock.unlock();
  uint32_t exit_code = 0;
  const auto waited = child->Wait(time_limit, &exit_code);
  lock.lock();
  demo.running = nullptr;
  if (demo.stopping) {
    child->Kill();
    child->Wait(std::nullopt);
    return std::nullopt;
  }
  lock.unlock();
  switch (waited) {
    case platform::process::WaitResult::kExited:
      return static_cast<int32_t>(exit_code);
    case platform::process::WaitResult::kTimedOut:
      child->Kill();
      // Reap it so that no zombie stays behind.
      child->Wait(std::nullopt);
      return kOpenglCheckerTimedOut;
    case platform::process::WaitResult::kFailed:
      break;
  }
  return kOpenglCheckerTimedOut;
}

}  // namespace

int32_t RunOpenglChecker(std::chrono::milliseconds time_limit) {
  if (StoredResult(1) == 0) return 0;
  const std::u16string folder = MultiInst::GetInstance().GetComponentBinPath(kComponentClient, false);
  const auto host_folder = platform::fs::ToHostPath(folder);
  if (folder.empty() || !host_folder) return 0;
  const std::filesystem::path program = *host_folder / "opengl_checker.exe";
  // Any entry of that name counts as present; a missing one is not stored,
  // so the next run of the installer checks again. What runs is root's or
  // this user's alone (platform::access), as every program a run starts.
  const platform::access::Answer judged =
      platform::access::JudgeAt(AT_FDCWD, program.c_str(), ::geteuid(), platform::access::Kind::kFile);
  if (judged.fault == platform::access::Answer::Fault::kCannotLookAt) return 0;
  if (!judged) return Store(kOpenglCheckerRefused);
  const auto result = RunChecker(program, *host_folder, time_limit);
  return result ? Store(*result) : kOpenglDemoUnknown;
}

int32_t GetOpenglDemoResult() {
  const int32_t stored = StoredResult(static_cast<uint64_t>(static_cast<int64_t>(kOpenglDemoUnknown)));
  if (stored != kOpenglDemoUnknown) return stored;
  Demo& demo = TheDemo();
  std::lock_guard lock(demo.mutex);
  if (!demo.started && !demo.stopping) {
    // Readers meanwhile get -10240; StopOpenglDemo ends and joins the check.
    try {
      demo.thread = std::thread([] { RunOpenglChecker(); });
      demo.started = true;
      // However the process ends, the check is over before the objects it
      // reads (the product's paths, the registry) are destroyed.
      std::atexit(StopOpenglDemo);
    } catch (const std::system_error&) {
      // No thread: a later call tries again.
    }
  }
  return kOpenglDemoUnknown;
}

void StopOpenglDemo() {
  Demo& demo = TheDemo();
  std::thread thread;
  {
    std::lock_guard lock(demo.mutex);
    demo.stopping = true;
    if (demo.running) demo.running->Kill();
    thread.swap(demo.thread);
  }
  if (thread.joinable()) thread.join();
}
