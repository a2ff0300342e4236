// An error that passes (no descriptor left, no permission to search a folder
// on the way) says nothing of what stands at a store's path: the store's
// open fails with its reason and its good file stays where it is, with what
// it holds, for the next open.
#include "testing/passing_errors.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/registry.h"
#include "common/log/logger.h"
#include "common/sqlite/sqlite_database.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "farsel_sdk/src/report/storage/storage.h"
#include "platform/desktop/shell.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/net/firewall.h"
#include "platform/process/process.h"
#include "platform/store/registry.h"
#include "platform/system/services.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"

namespace {

namespace stdfs = std::filesystem;
using testing_support::PassingError;
using testing_support::ReadHostFile;
using testing_support::ScopedRoot;

// What a folder holds: name -> size and hash of the content (files), or
// "other".
std::map<std::string, std::string> Held(const stdfs::path& folder) {
  std::map<std::string, std::string> held;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file() || entry.is_symlink()) {
      held[entry.path().filename().string()] = "other";
      continue;
    }
    const std::string data = ReadHostFile(entry.path());
    held[entry.path().filename().string()] =
        std::to_string(data.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(data));
  }
  return held;
}

struct Store {
  const char* name;
  std::function<stdfs::path()> folder;
  std::function<void()> make;   // a good store with something in it
  std::function<bool()> use;    // an open or read of it; whether it worked
  std::function<bool()> holds;  // whether what make put there reads back
  // In place of `use`, for a store that a process opens once (the log): the
  // use in a fresh process that puts the error in force itself.
  std::function<bool(PassingError)> use_in_own_process;
};

const platform::services::ServiceRecord kService{u"KeptService", u"C:\\k.exe", "own_process",
                                                 platform::services::State::kStopped};

stdfs::path LogFolder() {
  return *platform::fs::ToHostPath(platform::special_folders::TempPath() + u"Corvane\\Nuvarel");
}

constexpr char kLogged[] = "the line is in the log";

// Whether this build checks dynamic types (UBSan's vptr check). The check
// needs two descriptors of its own the first time it meets a type (it tries
// the vtable's memory through a pipe), and a store used in a fresh process
// meets its types there for the first time: with the table full, the check
// fails before the store is reached.
bool ChecksDynamicTypes() { return ::dlsym(RTLD_DEFAULT, "__ubsan_vptr_type_cache") != nullptr; }

// Run by LogRun in a process of its own: starts the log, writes
// PASSING_ERRORS_LINE and stops it, with the error PASSING_ERRORS_ERROR
// ("EMFILE", "EACCES" or "none") in force, and says whether the line is in
// the log after it.
TEST(PassingErrorsChild, DISABLED_WritesALineToTheLog) {
  const char* line = std::getenv("PASSING_ERRORS_LINE");
  const char* error = std::getenv("PASSING_ERRORS_ERROR");
  ASSERT_TRUE(line && error);
  const auto write = [line] {
    Logger::GetInstance()->Start("kept_log", std::ios_base::app);
    LogCallSite("{}")(line);
    Logger::GetInstance()->Stop();
  };
  std::optional<PassingError> in_force;
  for (const PassingError each : {PassingError::kNoDescriptors, PassingError::kNoSearchPermission}) {
    if (std::string_view(error) == testing_support::Name(each)) in_force = each;
  }
  if (in_force) {
    testing_support::Under(*in_force, LogFolder(), write);
  } else {
    write();
  }
  if (ReadHostFile(LogFolder() / "kept_log.log").find(line) != std::string::npos) std::printf("%s\n", kLogged);
}

// LogRun's way for EMFILE in a build with those type checks: a child forked
// with the table full, whose checks have met the types in this process. The
// sanitizers of such a build let a forked child start its log thread.
bool LogRunForked(const char* line, PassingError error) {
  bool logged = false;
  testing_support::Under(error, LogFolder(), [&] {
    const pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
      Logger::GetInstance()->Start("kept_log", std::ios_base::app);
      LogCallSite("{}")(line);
      Logger::GetInstance()->Stop();
      ::_exit(ReadHostFile(LogFolder() / "kept_log.log").find(line) != std::string::npos ? 0 : 1);
    }
    int status = 0;
    logged = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  });
  return logged;
}

// A run of the log that writes `line`, with `error` in force if given;
// whether the line is in the log after it. The log starts once a process,
// so each run is a fresh process of this program: a child forked from this
// one would inherit its threads (the report SDK's log writer, the thread
// that holds the user nobody's identity), and a child that starts a thread
// of its own after such a fork is beyond what the C library promises (and
// ThreadSanitizer stops it).
bool LogRun(const char* line, std::optional<PassingError> error = std::nullopt) {
  if (error == PassingError::kNoDescriptors && ChecksDynamicTypes()) return LogRunForked(line, *error);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.push_back(std::string("PASSING_ERRORS_LINE=") + line);
  environment.push_back(std::string("PASSING_ERRORS_ERROR=") + (error ? testing_support::Name(*error) : "none"));
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe: " << std::strerror(errno);
    return false;
  }
  platform::process::SpawnOptions options;
  options.environment = environment;
  options.stdout_fd = out[1];
  options.stderr_fd = STDERR_FILENO;
  auto child = platform::process::Spawn("/proc/self/exe",
                                        {"passing_errors_child", "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=PassingErrorsChild.DISABLED_WritesALineToTheLog"},
                                        options);
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; child && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  uint32_t code = 99;
  if (!child || child->Wait(std::chrono::seconds(120), &code) != platform::process::WaitResult::kExited || code != 0) {
    ADD_FAILURE() << "the log's run failed (exit code " << code << "):\n" << output;
    return false;
  }
  return output.find(kLogged) != std::string::npos;
}

std::u16string DbPath() { return u"C:\\store\\Configs.db"; }

FarselConfig SdkConfig() {
  FarselConfig config;
  config.app_key = "kept";
  config.db_path = (stdfs::path(std::getenv("NUVAREL_ROOT")) / "farsel").string();
  return config;
}

const Store kStores[] = {
    {"registry hive",
     [] { return stdfs::path(std::getenv("NUVAREL_ROOT")) / "registry"; },
     [] {
       ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, testing_support::kProductKey, u"Version", u"1.2.3"));
       platform::registry::CloseHives();
     },
     [] {
       const bool read =
           base::RegReadString(HKEY_LOCAL_MACHINE, testing_support::kProductKey, u"Version", u"") == u"1.2.3";
       platform::registry::CloseHives();
       return read;
     },
     [] {
       const bool read =
           base::RegReadString(HKEY_LOCAL_MACHINE, testing_support::kProductKey, u"Version", u"") == u"1.2.3";
       platform::registry::CloseHives();
       return read;
     },
     {}},
    {"SQLite database",
     [] { return *platform::fs::ToHostPath(u"C:\\store"); },
     [] {
       config_table::ConfigTable(DbPath()).Set({"k", "v", false, "{}"});
     },
     [] { return config_table::ConfigTable(DbPath()).Get("k").has_value(); },
     [] { return config_table::ConfigTable(DbPath()).Get("k").has_value(); },
     {}},
    {"firewall store",
     [] { return stdfs::path(std::getenv("NUVAREL_ROOT")) / "firewall"; },
     [] {
       auto rules = platform::firewall::Rules::Open();
       ASSERT_TRUE(rules);
       platform::firewall::RuleData rule;
       rule.name = u"kept";
       ASSERT_TRUE(rules->Add(rule));
     },
     [] {
       auto rules = platform::firewall::Rules::Open();
       return rules && rules->Item(u"kept");
     },
     [] {
       auto rules = platform::firewall::Rules::Open();
       return rules && rules->Item(u"kept");
     },
     {}},
    {"service record",
     [] { return stdfs::path(std::getenv("NUVAREL_ROOT")) / "services"; },
     [] { ASSERT_TRUE(platform::services::Create(kService)); },
     [] { return platform::services::Query(kService.name).has_value(); },
     [] { return platform::services::Query(kService.name).has_value(); },
     {}},
    {"notice file",
     [] { return stdfs::path(std::getenv("NUVAREL_ROOT")) / "shell"; },
     [] { platform::shell::NotifyAssociationChanged(); },
     [] {
       platform::shell::NotifyAssociationChanged();
       return platform::shell::AssociationChangeCount() == 2;
     },
     [] { return platform::shell::AssociationChangeCount() == 1; },
     {}},
    {"log", LogFolder, [] { ASSERT_TRUE(LogRun("made")); }, nullptr,
     [] { return ReadHostFile(LogFolder() / "kept_log.log").find("made") != std::string::npos; },
     [](PassingError error) { return LogRun("used", error); }},
    {"report SDK store",
     [] { return stdfs::path(SdkConfig().db_path); },
     [] {
       stdfs::create_directories(SdkConfig().db_path);
       ASSERT_TRUE(RequestStorage().Init(SdkConfig().db_path, SdkConfig()));
     },
     [] { return RequestStorage().Init(SdkConfig().db_path, SdkConfig()); },
     [] { return RequestStorage().Init(SdkConfig().db_path, SdkConfig()); },
     {}},
};

// The first hive the registry could not reach, and why.
std::string g_unreachable;
void HearUnreachable(const stdfs::path& hive, int error) {
  if (g_unreachable.empty()) g_unreachable = hive.string() + ": " + std::strerror(error);
}

TEST(PassingErrors, LeaveEveryStoreWhereItIsAndFailTheOpen) {
  const auto previous = platform::registry::SetUnreachableHandler(&HearUnreachable);
  // EACCES first: the failure paths it takes are those EMFILE takes, and the
  // sanitizer's type checks, which need descriptors of their own the first
  // time they meet a type, have met theirs before the table is full.
  for (const PassingError error : {PassingError::kNoSearchPermission, PassingError::kNoDescriptors}) {
    for (const Store& store : kStores) {
      SCOPED_TRACE(std::string(store.name) + " under " + testing_support::Name(error));
      ScopedRoot root;
      store.make();
      const stdfs::path folder = store.folder();
      // Read once as it is: besides showing the store good, this lets the
      // sanitizer's type checks, which need a descriptor of their own the
      // first time they meet a type, pass before the table is full.
      ASSERT_TRUE(store.holds());
      const auto before = Held(folder);
      ASSERT_FALSE(before.empty()) << folder;

      g_unreachable.clear();
      ::testing::internal::CaptureStderr();
      bool worked = true;
      if (store.use_in_own_process) {
        worked = store.use_in_own_process(error);
      } else {
        testing_support::Under(error, folder, [&] { worked = store.use(); });
      }
      const std::string said = ::testing::internal::GetCapturedStderr();

      EXPECT_FALSE(worked) << "the store was used although it could not be looked at";
      EXPECT_EQ(Held(folder), before) << "the store's folder changed; stderr: " << said;
      EXPECT_TRUE(store.holds()) << "what the store held is gone";
      if (std::string(store.name) == "registry hive") {
        EXPECT_EQ(g_unreachable, (folder / "HKLM.db").string() + ": " +
                                     std::strerror(error == PassingError::kNoDescriptors ? EMFILE : EACCES));
        EXPECT_EQ(said.find("damaged"), std::string::npos) << said;
      }
    }
  }
  platform::registry::SetUnreachableHandler(previous);
}

}  // namespace
