#include "common/probes/opengl_demo.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "common/base/registry.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace {

constexpr char16_t kValueName[] = u"OpenglDemoResult";

int32_t StoredResult(uint64_t default_value) {
  return static_cast<int32_t>(
      base::RegReadQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetEnvKey(), kValueName, default_value));
}

int32_t Store(int32_t result) {
  // Sign-extended, as a negative launch error would be on Windows.
  base::RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetEnvKey(), kValueName,
                      static_cast<uint64_t>(static_cast<int64_t>(result)));
  return result;
}

// Runs the checker and answers what is to be stored.
int32_t RunChecker(const std::filesystem::path& program, const std::filesystem::path& folder,
                   std::chrono::milliseconds time_limit) {
  platform::process::SpawnOptions options;
  options.working_dir = folder;
  int error = 0;
  auto child = platform::process::Spawn(program, {program.string()}, options, &error);
  if (!child) return static_cast<int32_t>(platform::process::Win32ErrorFromErrno(error));
  uint32_t exit_code = 0;
  switch (child->Wait(time_limit, &exit_code)) {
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
  struct stat st {};
  // Any entry of that name counts as present; a missing one is not stored,
  // so the next run of the installer checks again.
  if (::stat(program.c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Store(kOpenglCheckerRefused);
  return Store(RunChecker(program, *host_folder, time_limit));
}

int32_t GetOpenglDemoResult() {
  const int32_t stored = StoredResult(static_cast<uint64_t>(static_cast<int64_t>(kOpenglDemoUnknown)));
  if (stored != kOpenglDemoUnknown) return stored;
  static std::once_flag started;
  std::call_once(started, [] {
    // Detached: the check may outlive the caller; readers meanwhile get
    // -10240 and the next process reads the stored result.
    std::thread([] {
      static std::once_flag ran;
      std::call_once(ran, [] { RunOpenglChecker(); });
    }).detach();
  });
  return kOpenglDemoUnknown;
}
