// The download stage against the range server (downloader, probe and the
// fallback transport all reach it over 127.0.0.1): archives reused or
// fetched, MD5 checks, failures by component type, retries, the probe, the
// fallback, stops and pauses honoured at every wait.
#include "src/impl/download_stage.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "common/base/encoding.h"
#include "common/base/hash.h"
#include "common/env/multi_inst.h"
#include "common/ipc/ipc_context.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/files/fs.h"
#include "platform/files/unique_fd.h"
#include "platform/files/winpath.h"
#include "platform/net/http_fallback.h"
#include "platform/process/process_stop.h"
#include "src/global_config.h"
#include "src/impl/download_stage_test_job.h"
#include "src/impl/install.h"
#include "src/impl/install_stage.h"
#include "src/impl/verified_archive.h"
#include "teemo/teemo.h"
#include "testing/posix_acl.h"
#include "testing/range_server/range_server.h"
#include "testing/scoped_root.h"
#include "testing/sdk_listener.h"
#include "testing/silent_resolver.h"
#include "testing/test_child.h"
#include "testing/wait_until.h"
#include "testing/web_api_server/scoped_deployment.h"

namespace {

using range_server::RangeServer;

constexpr char16_t kFolder[] = u"C:\\NuvarelData\\Component";
constexpr int32_t kClient = 1;
constexpr int32_t kOther = 4;

std::string Pattern(int64_t size, uint32_t seed = 1) { return RangeServer::PatternBytes(seed, 0, size); }
std::string Md5Of(const std::string& data) { return base::Md5Hex(data.data(), static_cast<int32_t>(data.size())); }

class DownloadStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.install_action = 0;
    config.sdk_product.clear();
    config.ResetRunResult();
    server_ = RangeServer::Start(false);
    ASSERT_NE(server_, nullptr);
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
  }

  // A component served by the range server at /<name>.7z (pattern bytes).
  data::Component Served(const std::string& name, int32_t type, int64_t size, uint32_t seed = 1) {
    server_->AddPatternFile("/" + name + ".7z", size, seed);
    data::Component c;
    c.name = name;
    c.type = type;
    c.size = static_cast<uint64_t>(size);
    c.url = server_->Url("/" + name + ".7z");
    c.md5 = Md5Of(Pattern(size, seed));
    return c;
  }

  DownloadStage::Options Fast() {
    DownloadStage::Options options;
    options.download_folder = kFolder;
    options.retry_pause = std::chrono::milliseconds(1);
    options.stall_shared = &stall_;
    options.throttle = &throttle_;
    options.stop_query = [this](std::optional<uint64_t> channel) { stop_queries_.push_back(channel); };
    return options;
  }

  std::filesystem::path HostArchive(const std::string& name) const {
    return root_.drive_c() / "NuvarelData" / "Component" / (name + ".7z");
  }
  void PutArchive(const std::string& name, const std::string& data) const {
    std::filesystem::create_directories(HostArchive(name).parent_path());
    testing_support::WriteHostFile(HostArchive(name), data);
  }

  size_t Requests(const std::string& method) const {
    const auto all = server_->requests();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.method == method; }));
  }

  static std::vector<nuvarel_report::Params> ErrorEvents() {
    std::vector<nuvarel_report::Params> out;
    for (const auto& e : nuvarel_report::Reporter::GetInstance()->EventsNamed("dt_error")) out.push_back(e.params);
    return out;
  }
  static size_t StageEvents() { return nuvarel_report::Reporter::GetInstance()->EventsNamed("installer_stage").size(); }

  // The process's log, started by the test that reads it; Log ends it.
  static void StartLog() { Logger::GetInstance()->Start("download_stage_test", std::ios_base::trunc); }
  static std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(Logger::GetInstance()->log_path());
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
  // Every line the run wrote (after the log's opening banner) is text and
  // none is blank.
  static void ExpectPlainLines(const std::string& log) {
    const size_t start = log.find("log start\n");
    ASSERT_NE(start, std::string::npos) << log;
    const std::string lines = log.substr(start);
    EXPECT_EQ(lines.find('\0'), std::string::npos);
    EXPECT_EQ(lines.find("\n\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("\r"), std::string::npos);
  }

  testing_support::ScopedRoot root_;
  std::unique_ptr<RangeServer> server_;
  SpeedBasedRetryStrategy::Shared stall_;
  // Every call passes the 500 ms rule but the first.
  int64_t ticks_ = 0;
  ProgressThrottle throttle_{[this] { return ticks_ += ProgressThrottle::kInterval; }};
  std::vector<std::optional<uint64_t>> stop_queries_;
};

TEST_F(DownloadStageTest, AllArchivesPresentAndRightNothingIsDownloaded) {
  testing_support::SdkListener sdk;
  ASSERT_TRUE(sdk.ready());
  ipc::IpcContext::Instance().Init(ipc::Installer);
  auto a = Served("base", kClient, 3000);
  auto b = Served("extra", kOther, 2000, 2);
  PutArchive("base", Pattern(3000));
  PutArchive("extra", Pattern(2000, 2));
  StageTestJob job({a, b});

  DownloadStage stage(job, Fast());
  EXPECT_EQ(stage.Run(), kInstSuccess);
  EXPECT_EQ(GlobalConfig::GetInstance().exit_code(), 0);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(job.statuses(), (std::vector<std::string>{"INIT", "complete"}));
  EXPECT_TRUE(job.notices().empty());
  EXPECT_EQ(StageEvents(), 0u) << "no per-component report";
  EXPECT_EQ(job.stage_, InstallStage::DownloadComplete);
  // The SDK process heard the same two states.
  std::vector<std::string> heard;
  for (const auto& line : sdk.Take(4)) {
    if (line["ns"] == "Global") heard.push_back(line["data"]["status"].get<std::string>());
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"INIT", "complete"}));
  ipc::IpcContext::Instance().Uninit();
}

// The stage's success is not the run's result: the install stage follows.
// A stop recorded while it ran still ends the run as stopped.
TEST_F(DownloadStageTest, ItsSuccessLeavesAStopRecordedMeanwhile) {
  auto a = Served("base", kClient, 3000);
  PutArchive("base", Pattern(3000));
  StageTestJob job({a});
  GlobalConfig::GetInstance().SetRunResult(kInstCancelled);
  DownloadStage stage(job, Fast());
  EXPECT_EQ(stage.Run(), kInstSuccess);
  EXPECT_EQ(GlobalConfig::GetInstance().exit_code(), kInstCancelled);
}

TEST_F(DownloadStageTest, AWrongArchiveIsDeletedAndFetchedAgainTheRightOneCountsAtOnce) {
  auto a = Served("base", kClient, 3000);
  auto b = Served("extra", kOther, 300000, 2);
  PutArchive("base", Pattern(3000));
  PutArchive("extra", "not the archive");
  StageTestJob job({a, b});

  DownloadStage stage(job, Fast());
  EXPECT_EQ(stage.Run(), kInstSuccess);
  EXPECT_TRUE(RangeServer::FileMatchesPattern(HostArchive("extra"), 2, 300000));
  EXPECT_EQ(job.FinishedBytes().load(), 303000u);
  for (const auto& r : server_->requests()) EXPECT_EQ(r.path, "/extra.7z") << "the right archive is not fetched";
  // Progress: the first report is never sent; afterwards the share grows
  // and ends with the last component's "active" at 1.
  const auto states = job.app_states();
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front().status, "INIT");
  EXPECT_EQ(states[states.size() - 2].status, "active");
  EXPECT_FLOAT_EQ(states[states.size() - 2].percent, 1.0f);
  EXPECT_EQ(states[states.size() - 2].completed, "303000");
  EXPECT_EQ(states.back().status, "complete");
  for (const auto& notice : job.notices()) {
    EXPECT_EQ(notice.stage, InstallStage::Downloading);
    ASSERT_TRUE(notice.percent.has_value());
    EXPECT_GE(*notice.percent, 0.0);
    EXPECT_LE(*notice.percent, 100.0);
  }
  EXPECT_EQ(job.current_components_.back(), "") << "emptied after the last component";
}

struct OthersArchiveCase {
  const char* name;
  // Makes the right archive at `file` one that another may write.
  std::function<void(const std::filesystem::path& file)> spoil;
};

// A run as root finds the right archive in its download folder, but another
// user may write it (theirs, group- or world-writable, with an access list,
// or with a second name elsewhere): it is set aside without being opened
// and downloaded again, so the archive unpacked later is the run's own.
TEST_F(DownloadStageTest, AnArchiveAnotherMayWriteIsSetAsideUnreadAndDownloadedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a run as root judges who may write its archives";
  const std::filesystem::path elsewhere = root_.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  const OthersArchiveCase kCases[] = {
      {"another user's file", [](const auto& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }},
      {"a file its group may write",
       [](const auto& file) { std::filesystem::permissions(file, std::filesystem::perms(0664)); }},
      {"a file everyone may write",
       [](const auto& file) { std::filesystem::permissions(file, std::filesystem::perms(0646)); }},
      {"a file whose access list lets another user write",
       [](const auto& file) {
         ASSERT_TRUE(testing_support::SetAcl(file, "system.posix_acl_access",
                                             testing_support::AclWith(testing_support::kAclUser, 65534, 6, 6)));
       }},
      {"a file with a second name",
       [&](const auto& file) { std::filesystem::create_hard_link(file, elsewhere / file.filename()); }},
  };
  uint32_t seed = 1;
  for (const OthersArchiveCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "base" + std::to_string(seed);
    auto a = Served(name, kClient, 3000, seed);
    PutArchive(name, Pattern(3000, seed));
    c.spoil(HostArchive(name));
    // Every open of the file shows here, wherever it is moved to.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, HostArchive(name).c_str(), IN_OPEN | IN_ACCESS), 0);
    const size_t gets = Requests("GET");
    StageTestJob job({a});

    DownloadStage stage(job, Fast());
    EXPECT_EQ(stage.Run(), kInstSuccess);
    EXPECT_GT(Requests("GET"), gets) << "the archive found was used";
    EXPECT_TRUE(RangeServer::FileMatchesPattern(HostArchive(name), seed, 3000));
    struct stat st {};
    ASSERT_EQ(::stat(HostArchive(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "the archive downloaded is a file of its own";
    alignas(inotify_event) char events[4096];
    EXPECT_LE(::read(watch, events, sizeof events), 0) << "the archive found was opened";
    ::close(watch);
    size_t kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(HostArchive(name).parent_path())) {
      kept += e.path().filename().string().starts_with(name + ".7z.corrupt-");
    }
    EXPECT_EQ(kept, 1u) << "the archive found is kept aside for a look";
    ++seed;
  }
}

// A user's own run (not root's) names a download folder its group shares:
// the right archive found there is another user's, who may write it (0664).
// It is set aside unopened and downloaded afresh into a file of the run's
// user's own, made without group write whatever the umask (002 here), so
// that the next run finds it its own and downloads nothing.
TEST_F(DownloadStageTest, AUsersRunDownloadsAfreshWhatAnotherUserOfItsGroupLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be two users";
  constexpr uid_t kUser = 65534, kOther = 65533;
  constexpr gid_t kShared = 4242;
  auto a = Served("shared", kClient, 3000, 11);
  PutArchive("shared", Pattern(3000, 11));
  const std::filesystem::path archive = HostArchive("shared");
  for (std::filesystem::path f = archive.parent_path(); f != root_.path().parent_path(); f = f.parent_path()) {
    ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chown(archive.parent_path().c_str(), kUser, kShared), 0);
  ASSERT_EQ(::chmod(archive.parent_path().c_str(), 02775), 0);
  ASSERT_EQ(::chown(archive.c_str(), kOther, kShared), 0);
  ASSERT_EQ(::chmod(archive.c_str(), 0664), 0);
  struct stat others {};
  ASSERT_EQ(::stat(archive.c_str(), &others), 0);
  const size_t gets = Requests("GET");

  // A run as the user (its group the shared one), umask 002; its exit code.
  // In this process, not a forked child: a child of a process with threads
  // (the test's server) may inherit a lock another thread held and wait for
  // ever. The saved ids stay root's, so the test takes root back after.
  const auto run_as_user = [&] {
    const gid_t groups[] = {kShared};
    if (::setgroups(1, groups) != 0 || ::setresgid(kShared, kShared, 0) != 0 || ::setresuid(kUser, kUser, 0) != 0) {
      return 10;
    }
    const mode_t mask = ::umask(002);
    int code = 20;
    {
      StageTestJob job({a});
      DownloadStage stage(job, Fast());
      if (stage.Run() == kInstSuccess) code = 0;
    }
    ::umask(mask);
    if (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0) return 30;
    return code;
  };
  EXPECT_EQ(run_as_user(), 0);
  EXPECT_GT(Requests("GET"), gets) << "the other user's archive was used";
  const size_t first = Requests("GET");
  EXPECT_EQ(run_as_user(), 0);
  EXPECT_EQ(Requests("GET"), first) << "the user's own archive was downloaded again";
  struct stat now {};
  ASSERT_EQ(::stat(archive.c_str(), &now), 0);
  EXPECT_EQ(now.st_uid, kUser);
  EXPECT_EQ(now.st_mode & 022, 0u);
  EXPECT_NE(now.st_ino, others.st_ino);
  EXPECT_TRUE(RangeServer::FileMatchesPattern(archive, 11, 3000));
  size_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(archive.parent_path())) {
    kept += e.path().filename().string().starts_with("shared.7z.corrupt-");
  }
  EXPECT_EQ(kept, 1u) << "the other user's archive is kept aside for a look";
}

// A user's own run downloads into a folder whose default ACL names the user
// (as `setfacl -d -m u:<user>:rwx` leaves it): the archive it made there is
// its own, so its next run downloads nothing and keeps no copy aside.
TEST_F(DownloadStageTest, AUsersRerunBelowADefaultAclDownloadsNothingAndKeepsNoCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  constexpr uid_t kUser = 65534;
  auto a = Served("listed", kClient, 3000, 12);
  std::string folder = "/tmp/nuvarel-acl-XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(std::system(("setfacl -d -m u:" + std::to_string(kUser) + ":rwx " + folder).c_str()), 0);
  DownloadStage::Options options = Fast();
  options.download_folder = platform::fs::ToWindowsPath(folder);
  // A run as the user in this process (see the test above), its exit code.
  const auto run_as_user = [&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, 0) != 0 || ::setresuid(kUser, kUser, 0) != 0) {
      return 10;
    }
    int code = 20;
    {
      StageTestJob job({a});
      DownloadStage stage(job, options);
      if (stage.Run() == kInstSuccess) code = 0;
    }
    if (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0) return 30;
    return code;
  };
  const size_t gets = Requests("GET");
  EXPECT_EQ(run_as_user(), 0);
  EXPECT_GT(Requests("GET"), gets);
  const size_t first = Requests("GET");
  EXPECT_EQ(run_as_user(), 0);
  EXPECT_EQ(Requests("GET"), first) << "the user's own archive was downloaded again";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"listed.7z"}) << "a copy was kept aside";
  EXPECT_TRUE(RangeServer::FileMatchesPattern(std::filesystem::path(folder) / "listed.7z", 12, 3000));
  std::filesystem::remove_all(folder);
}

// The downloader's temporary file of an archive, left by a run before the
// folder was root's alone and owned by another user: a run as root sets it
// aside unread and downloads the archive into a file of its own, which
// therefore is root's.
TEST_F(DownloadStageTest, ADownloadersTemporaryFileOfAnotherUserIsSetAsideAndNotWrittenInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a run as root judges who may write its archives";
  auto a = Served("partial", kClient, 3000, 7);
  const std::filesystem::path temporary = HostArchive("partial").string() + ".teemo";
  std::filesystem::create_directories(temporary.parent_path());
  testing_support::WriteHostFile(temporary, Pattern(3000, 7).substr(0, 1000));
  ASSERT_EQ(::chown(temporary.c_str(), 65534, 65534), 0);
  StageTestJob job({a});

  DownloadStage stage(job, Fast());
  EXPECT_EQ(stage.Run(), kInstSuccess);
  EXPECT_TRUE(RangeServer::FileMatchesPattern(HostArchive("partial"), 7, 3000));
  struct stat st {};
  ASSERT_EQ(::stat(HostArchive("partial").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the archive is the other user's file";
  size_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(temporary.parent_path())) {
    kept += e.path().filename().string().starts_with("partial.7z.teemo.corrupt-");
  }
  EXPECT_EQ(kept, 1u) << "the temporary file found is kept aside for a look";
}

// A component that cannot be had: the downloader's file information fails
// (31) on every run, the probe asks once, the fallback fails too.
TEST_F(DownloadStageTest, AFailedComponentFailsTheStageOnlyWhenItIsTheClient) {
  struct Case {
    const char* name;
    int32_t type;
    InstErrorCode result;
  } cases[] = {{"other component: logged and reported, the stage goes on", kOther, kInstSuccess},
               {"client: the stage ends with 2", kClient, kInstDownload}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    auto missing = Served("gone", c.type, 1000);
    missing.url = server_->Url("/nowhere.7z");
    StageTestJob job({missing});
    DownloadStage stage(job, Fast());
    EXPECT_EQ(stage.Run(), c.result);
    const auto errors = ErrorEvents();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].at("error_code"), "2");
    EXPECT_EQ(errors[0].at("detail_code_0"), "31");
    EXPECT_EQ(errors[0].at("detail_code_2"), "404") << "the fallback's status";
    EXPECT_EQ(errors[0].at("error_message"), missing.url);
    EXPECT_EQ(errors[0].at("error_message_1"), "0") << "the probe's libcurl result";
    EXPECT_EQ(errors[0].at("error_message_2"), "404") << "the probe's status";
    EXPECT_EQ(job.keys_deleted_.load(), c.result != kInstSuccess);
    EXPECT_EQ(job.error_.load(), c.result);
    EXPECT_EQ(GlobalConfig::GetInstance().exit_code(), c.result);
    EXPECT_FALSE(std::filesystem::exists(HostArchive("gone")));
    if (c.type == kOther) {
      EXPECT_EQ(stage.failed_components(), std::vector<std::string>{"gone"});
    }
  }
}

// File information refused on every run: 15 runs, one probe, then the
// fallback transport gets the archive and its MD5 is checked.
TEST_F(DownloadStageTest, FifteenRunsThenTheProbeThenTheFallback) {
  auto a = Served("base", kClient, 50000);
  range_server::Faults faults;
  faults.head_not_allowed = true;
  server_->SetFaults(faults);
  StageTestJob job({a});

  DownloadStage stage(job, Fast());
  EXPECT_EQ(stage.Run(), kInstSuccess);
  EXPECT_TRUE(RangeServer::FileMatchesPattern(HostArchive("base"), 1, 50000));
  // Each run asks for the file information 1 + retry times; the probe once.
  const size_t per_run = 1 + static_cast<size_t>(teemo::Options().fetch_file_info_retry);
  EXPECT_EQ(Requests("HEAD"), DownloadStage::kMaxAttempts * per_run + 1);
  EXPECT_EQ(Requests("GET"), 1u) << "one fallback download";
  EXPECT_TRUE(ErrorEvents().empty()) << "a fallback that succeeds drops the event";
  EXPECT_EQ(job.FinishedBytes().load(), 50000u);
}

// A stop of the job ends the fallback's transfer at once, also while the
// server has gone silent, and the stage ends as cancelled.
TEST_F(DownloadStageTest, AStopEndsTheFallbacksTransfer) {
  auto a = Served("base", kClient, 50000);
  range_server::Faults faults;
  faults.head_not_allowed = true;
  faults.stall_after_bytes = 1000;
  server_->SetFaults(faults);
  StageTestJob job({a});
  const size_t per_run = 1 + static_cast<size_t>(teemo::Options().fetch_file_info_retry);
  const size_t before_fallback = DownloadStage::kMaxAttempts * per_run + 1;
  std::thread stopper([&] {
    // The fallback's GET has reached the server: stop the job.
    if (server_->WaitForRequests(before_fallback + 1, 60000)) job.Stop(false);
  });
  DownloadStage stage(job, Fast());
  EXPECT_EQ(stage.Run(), kInstCancelled);
  stopper.join();
  EXPECT_EQ(Requests("GET"), 1u);
  EXPECT_TRUE(job.cancelled_);
}

// A server that goes silent: the stall rule restarts the run, and when no
// run is left that is a failed transfer, not the user's cancel. The
// fallback gets its turn, and when it fails too the stage ends with the
// download error. The counters start one tick before a restart, so the
// first silent tick ends the run.
TEST_F(DownloadStageTest, ARunEndedByTheStallRuleIsAFailureNotACancel) {
  struct Case {
    const char* name;
    int32_t type;
    bool fallback_ok;
    InstErrorCode stage;
  } cases[] = {
      {"client, fallback fails", kClient, false, kInstDownload},
      {"client, fallback succeeds", kClient, true, kInstSuccess},
      {"other component, fallback fails", kOther, false, kInstSuccess},
  };
  range_server::Faults faults;
  faults.stall_after_bytes = 0;
  server_->SetFaults(faults);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    auto a = Served("silent" + std::to_string(&c - cases), c.type, 300'000);
    StageTestJob job({a});
    auto options = Fast();
    options.max_attempts = 1;
    int fallbacks = 0;
    options.fallback_get = [&](const std::string&, const std::u16string& path, std::function<void(double)>) {
      ++fallbacks;
      if (!c.fallback_ok) return web_client::Response{{}, {}, 0, 28};
      testing_support::WriteHostFile(*platform::fs::ToHostPath(path), Pattern(300'000));
      return web_client::Response{{}, {}, 200, 0};
    };
    stall_.counters = StallCounters{kStallTicks, kStallResumes, 0};
    DownloadStage stage(job, options);
    EXPECT_EQ(stage.Run(), c.stage);
    EXPECT_EQ(fallbacks, 1);
    EXPECT_FALSE(job.cancelled_) << "only the user's stop cancels";
    EXPECT_EQ(job.error_.load(), c.stage == kInstSuccess ? 0 : static_cast<int32_t>(c.stage));
    if (!c.fallback_ok) {
      const auto events = ErrorEvents();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].at("error_code"), "2");
      EXPECT_EQ(events[0].at("detail_code_0"), std::to_string(teemo::SLICE_DOWNLOAD_FAILED));
    }
  }
}

// The download folder's disk cannot take the file (the list understates
// its size, so the check before the downloads lets it through): a local
// write error is final. One run, no fallback, and nothing left behind.
TEST_F(DownloadStageTest, ALocalWriteErrorIsFinalAndLeavesNothing) {
  const std::filesystem::path folder = *platform::fs::ToHostPath(kFolder);
  std::filesystem::create_directories(folder);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "needs the right to mount a file system (root)";
  }
  auto a = Served("big", kClient, 3'000'000);
  a.size = 1000;
  StageTestJob job({a});
  DownloadStage stage(job, Fast());
  EXPECT_EQ(stage.Run(), kInstDownload);
  EXPECT_EQ(Requests("HEAD"), 1u) << "one run";
  EXPECT_EQ(Requests("GET"), 0u) << "no fallback";
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  const auto events = ErrorEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("detail_code_0"), std::to_string(teemo::CREATE_TARGET_FILE_FAILED));
  ::umount2(folder.c_str(), MNT_DETACH);
}

// The right MD5 but not the size the list gives: not the listed archive,
// whether downloaded now or left by an earlier run.
TEST_F(DownloadStageTest, AnArchiveOfAnotherSizeThanListedIsRefused) {
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "left by an earlier run" : "downloaded");
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    auto a = Served(cached ? "cached" : "fresh", kClient, 5000);
    a.size = 40u << 20;
    if (cached) PutArchive(a.name, Pattern(5000));
    StageTestJob job({a});
    DownloadStage stage(job, Fast());
    EXPECT_EQ(stage.Run(), kInstMd5);
    const auto events = ErrorEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("error_code"), "7");
    EXPECT_EQ(events[0].at("detail_code_1"), "5000");
  }
}

// A list that needs more than the download folder's disk has free fails
// before anything is downloaded.
TEST_F(DownloadStageTest, NotEnoughFreeSpaceFailsBeforeAnyDownload) {
  auto a = Served("base", kClient, 1000);
  auto b = Served("huge", kOther, 1000);
  b.size = uint64_t{1} << 60;  // more than any disk
  StageTestJob job({a, b});
  DownloadStage stage(job, Fast());
  EXPECT_EQ(stage.Run(), kInstDiskSpace);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(job.error_.load(), kInstDiskSpace);
}

// A file without a length (33) cannot do better on a second run: the
// fallback gets it at once.
TEST_F(DownloadStageTest, AnUnclearResultGoesToTheFallbackAtOnce) {
  auto a = Served("base", kClient, 40000);
  range_server::Faults faults;
  faults.no_content_length = true;
  server_->SetFaults(faults);
  StageTestJob job({a});

  DownloadStage stage(job, Fast());
  EXPECT_EQ(stage.Run(), kInstSuccess);
  EXPECT_TRUE(RangeServer::FileMatchesPattern(HostArchive("base"), 1, 40000));
  EXPECT_EQ(Requests("HEAD"), 1u) << "one downloader run";
  EXPECT_EQ(Requests("GET"), 2u) << "its transfer, then the fallback's";
}

// The install stage's check of an archive, as it runs after the download
// stage.
class ArchiveCheck : public Install {
 public:
  ArchiveCheck() : Install(std::weak_ptr<IInstallNotify>()) {}
  using InstallImpl::VerifyArchive;
};

// What the stage remembers as checked is the archive it hashed, as it was
// hashed, and the install stage reads such an archive no more: another file
// put at the archive's path, or a write into the archive itself, after its
// identity was taken (before the hash, or once the downloader closed the
// file) and before the remembering (the test's hook runs then), or after the
// stage, is never taken for the checked one, so the install stage hashes it
// again; untouched, the archive is remembered and not hashed again. For each
// way the stage gets the digest: an archive an earlier run left, the
// downloader's hash as the bytes arrived, and the read-back of what the
// fallback transport fetched. The downloader's digest is of the bytes it
// wrote, not of the file: it stands for the file only in a folder no other
// user may change (the tests run as root: a folder of root's alone); root
// downloads into no other folder at all.
TEST_F(DownloadStageTest, WhatIsRememberedAsCheckedIsTheArchiveHashed) {
  struct Way {
    const char* name;
    bool cached;
    bool fallback;
  } ways[] = {
      {"left by an earlier run", true, false},
      {"hashed by the downloader as it arrived", false, false},
      {"read back after the fallback transport", false, true},
  };
  // What the download folder is during the stage; each but the first lets
  // another user change it.
  struct Folder {
    const char* name;
    mode_t mode;
    uid_t owner;
  } folders[] = {
      {"", 0755, 0},
      {", the folder's group may write it", 0775, 0},
      {", everyone may write the folder", 0757, 0},
      {", the folder is another user's", 0755, 4321},
  };
  enum Change { kUntouched, kSwapped, kWrittenInPlace, kWrittenAfterTheStage };
  const char* const change_names[] = {"", ", swapped", ", written in place", ", written in place after the stage"};
  constexpr int64_t kSize = 40000;
  GlobalConfig::GetInstance().component_directory = kFolder;
  const std::filesystem::path folder_host = HostArchive("x").parent_path();
  int n = 0;
  for (const Way& way : ways) {
    for (const Folder& folder : folders) {
      for (const Change change : {kUntouched, kSwapped, kWrittenInPlace, kWrittenAfterTheStage}) {
        const bool folder_alone = folder.owner == 0 && folder.mode == 0755;
        // Where others may change the folder, the archive untouched is the case.
        if (!folder_alone && change != kUntouched) continue;
        SCOPED_TRACE(std::string(way.name) + folder.name + change_names[change]);
        verified_archive::ForgetAll();
        const data::Component a = Served("archive" + std::to_string(++n), kClient, kSize);
        const std::filesystem::path host = HostArchive(a.name);
        range_server::Faults faults;
        faults.no_content_length = way.fallback;
        server_->SetFaults(faults);
        std::filesystem::create_directories(folder_host);
        if (way.cached) PutArchive(a.name, Pattern(kSize));
        ASSERT_EQ(::chown(folder_host.c_str(), folder.owner, 0), 0);
        ASSERT_EQ(::chmod(folder_host.c_str(), folder.mode), 0);
        const auto write_in_place = [&] {
          // Other bytes of the same size written into the very file.
          std::fstream file(host, std::ios::binary | std::ios::in | std::ios::out);
          file << Pattern(kSize, 9);
        };
        int remembered = 0;
        verified_archive::SetBeforeRememberForTesting([&](std::u16string_view) {
          ++remembered;
          if (change == kSwapped) {
            // Another file of the same size, renamed over the archive.
            testing_support::WriteHostFile(host.string() + ".swap", Pattern(kSize, 9));
            std::filesystem::rename(host.string() + ".swap", host);
          } else if (change == kWrittenInPlace) {
            write_in_place();
          }
        });
        StageTestJob job({a});
        DownloadStage stage(job, Fast());
        if (!folder_alone && !way.cached) {
          // Root's download enters no folder another user may change: the
          // stage fails, and nothing is remembered as checked.
          EXPECT_NE(stage.Run(), kInstSuccess);
          verified_archive::SetBeforeRememberForTesting(nullptr);
          ASSERT_EQ(::chown(folder_host.c_str(), 0, 0), 0);
          ASSERT_EQ(::chmod(folder_host.c_str(), 0755), 0);
          EXPECT_EQ(remembered, 0);
          continue;
        }
        EXPECT_EQ(stage.Run(), kInstSuccess);
        verified_archive::SetBeforeRememberForTesting(nullptr);
        ASSERT_EQ(::chown(folder_host.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(folder_host.c_str(), 0755), 0);
        EXPECT_EQ(remembered, 1);
        const auto all = server_->requests();
        EXPECT_EQ(std::any_of(all.begin(), all.end(), [&](const auto& r) { return r.path == "/" + a.name + ".7z"; }),
                  !way.cached);
        if (change == kWrittenAfterTheStage) write_in_place();

        // The install stage hashes the archive only when it was not
        // remembered, or is no longer the file remembered.
        const bool streamed = !way.cached && !way.fallback;
        const bool read_once = change == kUntouched && (folder_alone || !streamed);
        const uint64_t hashes = ArchiveHashesForTesting();
        ComponentArchive archive;
        ArchiveCheck check;
        EXPECT_EQ(check.VerifyArchive(a, &archive), change == kUntouched);
        EXPECT_EQ(ArchiveHashesForTesting() - hashes, read_once ? 0u : 1u);
      }
    }
  }
}

// The next component's transfer starts while the archive before it is
// still checked; what the stage shows and reports stays in list order, and
// a transfer started early for a component the stage never reaches is
// stopped with the stage and resumed by the next run.
TEST_F(DownloadStageTest, TheNextTransferStartsWhileTheArchiveBeforeItIsChecked) {
  StartLog();
  const auto a = Served("base", kClient, 3 << 20, 1);
  const auto b = Served("extra", kOther, 2 << 20, 2);
  const auto c = Served("image", 3, 1 << 20, 3);
  // Waits until the server has had a request for `path`.
  const auto requested = [this](const std::string& path) {
    for (;;) {
      const auto all = server_->requests();
      if (std::any_of(all.begin(), all.end(), [&](const auto& r) { return r.path == path; })) return true;
      if (!server_->WaitForRequests(all.size() + 1, 60000)) return false;
    }
  };
  std::vector<std::string> early;
  verified_archive::SetBeforeRememberForTesting([&](std::u16string_view path) {
    const std::string name = base::WideToUtf8(platform::winpath::FileName(std::u16string(path)));
    if (name == "base.7z" && requested("/extra.7z")) early.push_back("extra");
    if (name == "extra.7z" && requested("/image.7z")) early.push_back("image");
  });
  {
    StageTestJob job({a, b, c});
    DownloadStage stage(job, Fast());
    EXPECT_EQ(stage.Run(), kInstSuccess);
    verified_archive::SetBeforeRememberForTesting(nullptr);
    EXPECT_EQ(early, (std::vector<std::string>{"extra", "image"}));
    EXPECT_TRUE(RangeServer::FileMatchesPattern(HostArchive("base"), 1, 3 << 20));
    EXPECT_TRUE(RangeServer::FileMatchesPattern(HostArchive("extra"), 2, 2 << 20));
    EXPECT_TRUE(RangeServer::FileMatchesPattern(HostArchive("image"), 3, 1 << 20));
    // Each component's progress only once the stage has reached it.
    const std::vector<int32_t> order = {kClient, kOther, 3};
    size_t at = 0;
    for (const InstallNotice& notice : job.notices()) {
      while (at < order.size() && order[at] != notice.component_type) ++at;
      ASSERT_LT(at, order.size()) << "a notice of an earlier component after a later one's";
    }
  }
  const std::string log = Log();
  ASSERT_NE(log.find("download success base"), std::string::npos) << log;
  EXPECT_LT(log.find("download success base"), log.find("start download extra")) << log;
  EXPECT_LT(log.find("download success extra"), log.find("start download image")) << log;

  // The client is not the one listed: the stage ends with 7, and the run
  // started early for the next component is stopped with it.
  std::filesystem::remove(HostArchive("base"));
  std::filesystem::remove(HostArchive("extra"));
  auto wrong = a;
  wrong.md5 = Md5Of("another client");
  {
    StageTestJob job({wrong, b});
    DownloadStage stage(job, Fast());
    EXPECT_EQ(stage.Run(), kInstMd5);
    ASSERT_NE(job.Downloader(), nullptr);
    EXPECT_EQ(job.Downloader()->state(), teemo::DownloadState::Stopped) << "a transfer outlived the stage";
    // Stopped, or finished before the stop came: never a part at its name.
    EXPECT_TRUE(!std::filesystem::exists(HostArchive("extra")) ||
                RangeServer::FileMatchesPattern(HostArchive("extra"), 2, 2 << 20));
  }
  // The next run gets both, the second from what the first saved, if any.
  std::filesystem::remove(HostArchive("base"));
  {
    StageTestJob job({a, b});
    DownloadStage stage(job, Fast());
    EXPECT_EQ(stage.Run(), kInstSuccess);
    EXPECT_TRUE(RangeServer::FileMatchesPattern(HostArchive("base"), 1, 3 << 20));
    EXPECT_TRUE(RangeServer::FileMatchesPattern(HostArchive("extra"), 2, 2 << 20));
  }
}

// The archive downloaded is not the one the list names.
TEST_F(DownloadStageTest, AWrongMd5AfterTheDownload) {
  struct Case {
    const char* name;
    int32_t type;
    InstErrorCode result;
    bool archive_left;
  } cases[] = {{"other component: deleted, not installed, the stage goes on", kOther, kInstSuccess, false},
               {"client: the stage ends with 7", kClient, kInstMd5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    std::filesystem::remove(HostArchive("bad"));
    auto bad = Served("bad", c.type, 20000);
    bad.md5 = Md5Of("something else");
    StageTestJob job({bad});
    DownloadStage stage(job, Fast());
    EXPECT_EQ(stage.Run(), c.result);
    EXPECT_EQ(std::filesystem::exists(HostArchive("bad")), c.archive_left);
    const auto errors = ErrorEvents();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].at("error_code"), "7");
    EXPECT_EQ(errors[0].at("detail_code_0"), "1");
    EXPECT_EQ(errors[0].at("detail_code_1"), "20000");
    EXPECT_EQ(errors[0].at("error_message"), bad.url);
    EXPECT_EQ(errors[0].at("error_message_1"), Md5Of(Pattern(20000)));
    EXPECT_EQ(job.FinishedBytes().load(), 0u) << "its bytes are not done";
    if (c.type == kOther) {
      EXPECT_EQ(stage.failed_components(), std::vector<std::string>{"bad"});
    }
  }
}

// A component name is outside input: one that is not a plain file name
// never becomes a path.
TEST_F(DownloadStageTest, ANameThatIsNoFileNameIsNeverAPath) {
  auto a = Served("ok", kOther, 1000);
  a.name = "..\\..\\Windows\\evil";
  StageTestJob job({a});
  DownloadStage stage(job, Fast());
  EXPECT_EQ(stage.Run(), kInstSuccess);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(stage.failed_components(), std::vector<std::string>{a.name});
}

// A job stopped right after a given state query: its own stop, or the
// process stop.
class StopAfterQuery : public StageTestJob {
 public:
  StopAfterQuery(std::vector<data::Component> components, int query, bool process_stop)
      : StageTestJob(std::move(components)), query_(query), process_stop_(process_stop) {}
  ControlState GetControlState() override {
    const ControlState answer = StageTestJob::GetControlState();
    if (++queries_ == query_) {
      if (process_stop_) {
        platform::RequestProcessStop();
      } else {
        Stop(/*reach_downloader=*/false);
      }
      stopped = true;
    }
    return answer;
  }
  std::atomic<bool> stopped{false};

 private:
  const int query_;
  const bool process_stop_;
  std::atomic<int> queries_{0};
};

// A download host that the name server never answers for: the downloader
// gives up on the file information, and the probe then waits on the same
// host's lookup, for up to its 30 s. Either stop that comes as the probe
// begins ends it at once: the job's (what the SDK's stop and the user's quit
// do to the job) and the process stop (every source requests it). The stop
// comes right after the last state query before the probe: two of
// DoDownload, two before the downloader's single run, one after its start
// and one after its end.
TEST_F(DownloadStageTest, EveryStopEndsTheProbeOfAHostThatNeverResolves) {
  std::string why;
  const auto resolver = testing_support::SilentResolver::Start(root_.path() / "dns", &why);
  if (!resolver) GTEST_SKIP() << "needs a name server of its own (root): " << why;
  constexpr int kLastQueryBeforeTheProbe = 6;
  for (const bool process_stop : {false, true}) {
    SCOPED_TRACE(process_stop ? "the process stop" : "the job's stop");
    platform::ResetProcessStopForTesting();
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    auto a = Served("base", kClient, 1000);
    const std::string address = "127.0.0.1";
    a.url.replace(a.url.find(address), address.size(), "downloads.nuvarel.corvane.com");
    StopAfterQuery job({a}, kLastQueryBeforeTheProbe, process_stop);
    auto options = Fast();
    options.max_attempts = 1;
    DownloadStage stage(job, options);
    auto run = std::async(std::launch::async, [&] { return stage.Download(); });
    ASSERT_TRUE(resolver->WaitForQuery(std::chrono::seconds(60))) << "the host was not looked up";
    ASSERT_TRUE(testing_support::WaitUntil([&] { return job.stopped.load(); }, std::chrono::minutes(2)))
        << "the downloader's run did not end";
    // The probe's own bound is 30 s: an end within 20 s is the stop's.
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop did not end the probe";
    EXPECT_EQ(run.get(), process_stop ? kInstDownload : kInstCancelled);
    EXPECT_TRUE(server_->requests().empty()) << "nothing reached the server";
    if (process_stop) {
      // The job goes on to the fallback, which the stop ends too; the
      // failure's event has the probe's aborted transfer (42), not its
      // time-out (28).
      const auto errors = ErrorEvents();
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].at("error_message_1"), "42");
    }
  }
  platform::ResetProcessStopForTesting();
}

// A stop that comes after the downloader's run has ended (between two runs,
// or as a run gives up) is honoured: no further run, no fallback.
TEST_F(DownloadStageTest, AStopBetweenRunsOrBeforeTheFallbackDownloadsNothingMore) {
  {
    SCOPED_TRACE("stop during the pause between two runs");
    auto a = Served("base", kClient, 1000);
    range_server::Faults faults;
    faults.head_not_allowed = true;
    server_->SetFaults(faults);
    StageTestJob job({a});
    auto options = Fast();
    options.retry_pause = std::chrono::hours(1);
    DownloadStage stage(job, options);
    auto run = std::async(std::launch::async, [&] { return stage.Run(); });
    ASSERT_TRUE(job.WaitForStopWaits(1));
    const size_t heads = Requests("HEAD");
    job.Stop();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(run.get(), kInstCancelled);
    EXPECT_EQ(Requests("HEAD"), heads) << "no second run";
    EXPECT_EQ(Requests("GET"), 0u) << "no fallback";
    EXPECT_TRUE(job.cancelled_);
    EXPECT_TRUE(job.keys_deleted_);
    EXPECT_EQ(GlobalConfig::GetInstance().exit_code(), kInstCancelled);
  }
  {
    SCOPED_TRACE("stop as the run gives up with an unclear result");
    auto a = Served("slow", kClient, 40000);
    range_server::Faults faults;
    faults.no_content_length = true;
    faults.throttle_bytes_per_second = 40000;
    server_->SetFaults(faults);
    const size_t gets_before = Requests("GET");
    StageTestJob job({a});
    DownloadStage stage(job, Fast());
    auto run = std::async(std::launch::async, [&] { return stage.Run(); });
    ASSERT_TRUE(server_->WaitForRequests(server_->requests().size() + 2, 30000));  // HEAD, then the GET
    // The job's state only: the run ends by itself, as with a stop that
    // came just after it.
    job.Stop(/*reach_downloader=*/false);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(run.get(), kInstCancelled);
    EXPECT_EQ(Requests("GET"), gets_before + 1) << "the downloader's transfer only, no fallback";
  }
}

// A stop between the last check and the start of a run finds no run to
// stop; the stage checks again once the run is there.
TEST_F(DownloadStageTest, AStopJustBeforeARunStartsStopsThatRun) {
  auto a = Served("big", kClient, 200'000);
  range_server::Faults faults;
  faults.throttle_bytes_per_second = 100'000;
  server_->SetFaults(faults);
  StageTestJob job({a});
  // The queries before the start: two of DoDownload, two before the run.
  job.stop_after_query = 4;
  DownloadStage stage(job, Fast());
  EXPECT_EQ(stage.Download(), kInstCancelled);
  EXPECT_FALSE(RangeServer::FileMatchesPattern(HostArchive("big"), 1, 200'000));
}

TEST_F(DownloadStageTest, AStopDuringADownloadEndsTheStageWith102) {
  auto a = Served("big", kClient, 2'000'000);
  range_server::Faults faults;
  faults.throttle_bytes_per_second = 20'000;
  server_->SetFaults(faults);
  StageTestJob job({a});
  DownloadStage stage(job, Fast());
  auto run = std::async(std::launch::async, [&] { return stage.Run(); });
  ASSERT_TRUE(server_->WaitForRequests(2, 30000));
  job.Stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(run.get(), kInstCancelled);
  EXPECT_EQ(Requests("HEAD"), 1u) << "a stop is not retried";
  EXPECT_TRUE(job.cancelled_);
  EXPECT_EQ(job.error_.load(), 0);
}

// A paused job starts no download until it is resumed, or stopped.
TEST_F(DownloadStageTest, APausedJobWaitsBeforeAComponent) {
  for (const bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resumed" : "stopped");
    auto a = Served(resume ? "resumed" : "stopped", kClient, 5000);
    const size_t before = server_->requests().size();
    StageTestJob job({a});
    job.Pause();
    DownloadStage stage(job, Fast());
    auto run = std::async(std::launch::async, [&] { return stage.Run(); });
    ASSERT_TRUE(job.WaitForPauseWaits(1));
    EXPECT_EQ(server_->requests().size(), before);
    resume ? job.Resume() : job.Stop();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(run.get(), resume ? kInstSuccess : kInstCancelled);
    EXPECT_EQ(server_->requests().size() > before, resume);
  }
}

// A pause of a running download is reported to the SDK once, as "paused".
TEST_F(DownloadStageTest, APauseDuringADownloadIsReportedOnce) {
  auto a = Served("big", kClient, 400'000);
  range_server::Faults faults;
  faults.throttle_bytes_per_second = 100'000;
  server_->SetFaults(faults);
  StageTestJob job({a});
  DownloadStage stage(job, Fast());
  auto run = std::async(std::launch::async, [&] { return stage.Run(); });
  ASSERT_TRUE(server_->WaitForRequests(2, 30000));
  job.Pause();
  ASSERT_TRUE(job.WaitForAppState("paused"));
  const auto paused_count = [&] {
    const auto s = job.statuses();
    return std::count(s.begin(), s.end(), "paused");
  };
  EXPECT_FALSE(job.PauseToReport().load());
  job.Resume();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(run.get(), kInstSuccess);
  EXPECT_EQ(paused_count(), 1);
}

// No component list ends the stage with 1; when the job was stopped (its
// request then ends unanswered) the run was cancelled: 102.
TEST_F(DownloadStageTest, NoComponentListEndsTheStageWith1UnlessStopped) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "running");
    GlobalConfig::GetInstance().ResetRunResult();  // a run of its own
    StageTestJob job({});
    job.list_available = false;
    if (stopped) job.Stop();
    DownloadStage stage(job, Fast());
    const InstErrorCode want = stopped ? kInstCancelled : kInstComponentInfo;
    EXPECT_EQ(stage.Run(), want);
    EXPECT_EQ(GlobalConfig::GetInstance().exit_code(), want);
    EXPECT_EQ(job.error_.load(), stopped ? 0 : kInstComponentInfo);
    EXPECT_EQ(job.cancelled_.load(), stopped);
    EXPECT_TRUE(job.keys_deleted_);
  }
}

// The stop query goes to a download-only installer only from a run that
// downloads and installs for an SDK.
TEST_F(DownloadStageTest, TheStopQueryOnlyForAnSdkRunThatAlsoInstalls) {
  struct Case {
    int32_t action;
    const char* sdk;
    std::optional<uint64_t> channel;
    bool sent;
  } cases[] = {{0, "abc", 777, true}, {0, "", 777, false}, {1, "abc", 777, false}, {0, "abc", std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.action) + "/" + c.sdk + "/" + std::to_string(c.channel.value_or(0)));
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.install_action = c.action;
    config.sdk_product = c.sdk;
    config.install_config.channel_id = c.channel;
    stop_queries_.clear();
    StageTestJob job({});
    DownloadStage stage(job, Fast());
    EXPECT_EQ(stage.Run(), kInstSuccess);
    // The channel goes as the run has it: none stays none, never 0.
    EXPECT_EQ(stop_queries_,
              c.sent ? std::vector<std::optional<uint64_t>>{c.channel} : std::vector<std::optional<uint64_t>>{});
  }
}

// Over HTTPS every transport of the stage trusts the deployment's extra
// authority and nothing else: the downloader gets the archive; a refused
// HEAD sends it through the probe and the fallback, which trust it too.
TEST_F(DownloadStageTest, HttpsArchivesFromAServerTheDeploymentTrusts) {
  auto tls = RangeServer::Start(true);
  ASSERT_NE(tls, nullptr);
  testing_support::ScopedDeployment deployment(root_.path() / "deployment.json",
                                               nlohmann::json{{"extra_ca_bundle", tls->ca_file()}});
  tls->AddPatternFile("/a.7z", 30000);
  tls->AddPatternFile("/b.7z", 20000, 2);
  data::Component a{30000, kClient, "a", tls->Url("/a.7z"), Md5Of(Pattern(30000)), ""};
  data::Component b{20000, kOther, "b", tls->Url("/b.7z"), Md5Of(Pattern(20000, 2)), ""};
  StageTestJob job({a, b});
  DownloadStage stage(job, Fast());
  ASSERT_EQ(stage.Download(), kInstSuccess);
  EXPECT_TRUE(RangeServer::FileMatchesPattern(HostArchive("a"), 1, 30000));
  // The downloader itself got both: one HEAD each, only ranged GETs.
  size_t heads = 0;
  for (const auto& r : tls->requests()) {
    if (r.method == "HEAD") ++heads;
    if (r.method == "GET") {
      EXPECT_FALSE(r.range.empty()) << r.path;
    }
  }
  EXPECT_EQ(heads, 2u);

  range_server::Faults faults;
  faults.head_not_allowed = true;
  tls->SetFaults(faults);
  std::filesystem::remove(HostArchive("b"));
  ASSERT_EQ(stage.DoDownload(ComponentArchivePath(kFolder, "b"), b), kInstSuccess);
  EXPECT_TRUE(RangeServer::FileMatchesPattern(HostArchive("b"), 2, 20000));
  EXPECT_TRUE(ErrorEvents().empty());
}

// A component whose address names another scheme than http or https is
// refused before any transport, with one line naming it: a local file, an
// old protocol, a scheme in capitals. A name that a peer filled with control
// bytes reaches the log escaped, and no line of the log is blank.
TEST_F(DownloadStageTest, AnAddressOfAnotherSchemeIsRefusedAtOnceByName) {
  StartLog();
  auto gopher = Served("gopher", kOther, 1000);
  gopher.url = "gopher://127.0.0.1:70/x";
  auto named = Served("named", kOther, 1000);
  named.name = std::string("a\0b\nc", 5);
  auto client = Served("base", kClient, 1000);
  client.url = "FILE:///etc/shadow";
  StageTestJob job({gopher, named, client});
  auto options = Fast();
  int fallbacks = 0;
  options.fallback_get = [&](const std::string&, const std::u16string&, std::function<void(double)>) {
    ++fallbacks;
    return web_client::Response{{}, {}, 0, 1};
  };
  DownloadStage stage(job, options);
  EXPECT_EQ(stage.Download(), kInstDownload);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(fallbacks, 0);
  EXPECT_EQ(stage.failed_components(), (std::vector<std::string>{gopher.name, named.name}));
  const std::string log = Log();
  EXPECT_EQ(Count(log, "component gopher refused: its address is not http or https: gopher://127.0.0.1:70/x\n"), 1u)
      << log;
  EXPECT_EQ(Count(log, "component base refused: its address is not http or https: FILE:///etc/shadow\n"), 1u);
  EXPECT_EQ(Count(log, "invalid component name: a\\x00b\\x0ac\n"), 1u) << log;
  EXPECT_EQ(Count(log, "download 1 times"), 0u);
  ExpectPlainLines(log);
  const auto events = ErrorEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].at("error_message"), client.url);
  EXPECT_EQ(events[2].at("detail_code_0"), std::to_string(teemo::INVALID_URL));
}

// An archive served over https that redirects to plain http: one run, one
// line naming where it led, no request in the clear, no fallback (it would
// be led there too), and the download error.
TEST_F(DownloadStageTest, AnHttpsToHttpRedirectIsNamedOnceAndNotTriedAgain) {
  StartLog();
  auto tls = RangeServer::Start(true);
  ASSERT_NE(tls, nullptr);
  testing_support::ScopedDeployment deployment(root_.path() / "deployment.json",
                                               nlohmann::json{{"extra_ca_bundle", tls->ca_file()}});
  auto a = Served("base", kClient, 30000);
  tls->AddRedirect("/base.7z", a.url);
  a.url = tls->Url("/base.7z");
  StageTestJob job({a});
  auto options = Fast();
  int fallbacks = 0;
  options.fallback_get = [&](const std::string&, const std::u16string&, std::function<void(double)>) {
    ++fallbacks;
    return web_client::Response{{}, {}, 0, 1};
  };
  DownloadStage stage(job, options);
  EXPECT_EQ(stage.Run(), kInstDownload);
  EXPECT_TRUE(server_->requests().empty()) << "nothing in the clear";
  EXPECT_EQ(fallbacks, 0);
  const std::string log = Log();
  EXPECT_EQ(Count(log, a.url + " was redirected to " + server_->Url("/base.7z") + ": refused"), 1u) << log;
  EXPECT_EQ(Count(log, "download 1 times"), 1u);
  EXPECT_EQ(Count(log, "download 2 times"), 0u);
  ExpectPlainLines(log);
  const auto events = ErrorEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("detail_code_0"), std::to_string(teemo::INVALID_URL));
}

// A server that trickles a byte a second (a whole archive would take days):
// every transfer is given up under the floor, the downloader's runs after
// kSlowRuns of them and the fallback's request after its window, and the
// component ends with the download error and a line naming the slow
// transfer. The floor's window is short here; the run is waited for with a
// deadline far below what the trickle would take.
TEST_F(DownloadStageTest, ATricklingServerEndsTheDownloadWithTheSlowTransferNamed) {
  StartLog();
  auto a = Served("base", kClient, 300'000);
  range_server::Faults trickle;
  trickle.throttle_bytes_per_second = 1;
  server_->SetFaults(trickle);
  StageTestJob job({a});
  auto options = Fast();
  options.floor_window = std::chrono::milliseconds(300);
  options.hardware_threads = 2;
  auto run = std::async(std::launch::async, [&] { return DownloadStage(job, options).Run(); });
  if (run.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the trickle still holds the download";
    job.Stop();
  }
  EXPECT_EQ(run.get(), kInstDownload);
  EXPECT_FALSE(job.cancelled_);
  const std::string log = Log();
  EXPECT_EQ(Count(log, a.url + " (bytes "), static_cast<size_t>(DownloadStage::kSlowRuns)) << log;
  EXPECT_EQ(Count(log, "under the floor of 1024 bytes/s"), static_cast<size_t>(DownloadStage::kSlowRuns));
  EXPECT_EQ(Count(log, "download " + std::to_string(DownloadStage::kSlowRuns + 1) + " times"), 0u);
  ExpectPlainLines(log);
  const auto events = ErrorEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("detail_code_0"), std::to_string(teemo::SLICE_DOWNLOAD_FAILED));
  EXPECT_EQ(events[0].at("detail_code_1"), std::to_string(platform::http_fallback::ERROR_WINHTTP_TIMEOUT));
}

// The query itself reaches a download-only installer (client type 10011)
// with the channel id, in the Global namespace.
TEST_F(DownloadStageTest, TheStopQueryReachesADownloadOnlyInstaller) {
  const struct {
    std::optional<uint64_t> channel;
    nlohmann::json query;
  } cases[] = {{2100100046, {{"channel_id", 2100100046}}}, {std::nullopt, nlohmann::json::object()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.dump());
    auto peer = testing_support::StartTestChild({"listen", "10011", "--stay", "--answer", "50001={}"},
                                                std::filesystem::path(NUVAREL_BIN_DIR) / "ipc_peer");
    ASSERT_TRUE(peer.has_value());
    ASSERT_EQ(peer->ReadLine(), "ready");
    ipc::IpcContext::Instance().Init(ipc::Installer);
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.install_action = 0;
    config.sdk_product = "abc";
    config.install_config.channel_id = c.channel;
    StageTestJob job({});
    auto options = Fast();
    options.stop_query = nullptr;  // the real query
    DownloadStage stage(job, options);
    EXPECT_EQ(stage.Run(), kInstSuccess);
    const auto line = peer->ReadLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(nlohmann::json::parse(*line), (nlohmann::json{{"query", c.query}}));
    ipc::IpcContext::Instance().Uninit();
  }
}

}  // namespace
