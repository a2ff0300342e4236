// The client interface: the layers of an event's parameters, the SDK keys,
// UTF-8 repair, the event counter across processes, events before start-up
// and the way to the test collector.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "farsel_sdk/src/report/client/active_config.h"
#include "farsel_sdk/src/report/client/event_counter.h"
#include "farsel_sdk/src/report/client/machine_id.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "farsel_sdk/src/report/pack/pack_test_util.h"
#include "farsel_sdk/src/report/storage/storage.h"
#include "farsel_sdk/src/report/transport/transport_mgr.h"
#include "farsel_sdk/src/report/utils/farselutils.h"
#include "testing/fake_collector/fake_collector.h"
#include "testing/odd_files.h"
#include "testing/scoped_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadHostFile;
using testing_support::ScopedRoot;
using testing_support::WriteHostFile;

class Client : public FarselClient {
 public:
  using FarselClient::PrepareParams;
};

std::string Get(const Farsel::ParamMap& params, const std::string& key) {
  const auto it = params.find(key);
  return it == params.end() ? "<absent>" : it->second;
}

std::string Get(const fake_collector::Pairs& pairs, const std::string& key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return "<absent>";
}

class SdkClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = pack_testing::LogInRoot(root_);
    setenv("XDG_DATA_HOME", (root_.path() / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", root_.path().c_str(), 1);
  }

  fs::path CounterFile(const std::string& key) const {
    return root_.path() / "data" / "Corvane" / "FarselConfig" / (key + ".ini");
  }

  ScopedRoot root_;
  fs::path log_;
};

TEST_F(SdkClientTest, LayersOfAnEvent) {
  Farsel::MutableActiveConfig().app_key = "TESTAPPKEY000001";
  FarselClient::set_common_params({{"shared", "common"}, {"A3", "mine"}, {"c", "x"}});
  FarselClient::set_common_param_getters({{"A34", [] { return std::string("from getter"); }},
                                          {"g", [] { return std::string("\xFF"); }},
                                          {"thrower", []() -> std::string { throw std::runtime_error("no"); }}});
  const Farsel::ParamMap event{{"shared", "event"}, {"seq", "99"}, {"own", "value"}, {"report_count", "7"}};

  const Farsel::ParamMap first = Client::PrepareParams("dt_test", event, 1700000000123);
  EXPECT_EQ(Get(first, "shared"), "common");  // common over the event's own
  EXPECT_EQ(Get(first, "own"), "value");
  EXPECT_EQ(Get(first, "c"), "x");
  EXPECT_EQ(Get(first, "seq"), "0");            // the SDK's counter over the event's
  EXPECT_EQ(Get(first, "A34"), "from getter");  // a getter over the SDK key
  EXPECT_EQ(Get(first, "g"), "\xEF\xBF\xBD");   // made valid
  EXPECT_EQ(Get(first, "thrower"), "");
  EXPECT_EQ(Get(first, "event_time"), "1700000000123");
  EXPECT_EQ(Get(first, "event_code"), "dt_test");
  EXPECT_EQ(Get(first, "report_count"), "0");
  EXPECT_EQ(Get(first, "log_version"), "1.1.2.4");
  EXPECT_EQ(Get(first, "platform"), "win");
  EXPECT_EQ(Get(first, "A99"), "Y");
  EXPECT_EQ(Get(first, "A100"), "1");
  EXPECT_EQ(Get(first, "session_id"), FarselClient::FarselSessionId());
  EXPECT_EQ(Get(first, "log_id").size(), 36u);
  // "A3" of the common parameters stays there, the event carries the device id.
  EXPECT_EQ(FarselClient::common_params().at("A3"), "mine");
  EXPECT_EQ(Get(first, "A3"), FarselClient::FarselDeviceId());
  EXPECT_EQ(Get(first, "A50"), Get(first, "A3"));
  EXPECT_EQ(FarselClient::FarselDeviceId().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(FarselClient::FarselDeviceId().size(), 32u);

  const Farsel::ParamMap second = Client::PrepareParams("dt_test", event, 1700000000124);
  EXPECT_EQ(Get(second, "seq"), "1");
  EXPECT_EQ(Get(second, "A100"), "2");
  EXPECT_NE(Get(second, "log_id"), Get(first, "log_id"));
  EXPECT_EQ(ReadHostFile(CounterFile("TESTAPPKEY000001")), "[farsel_sdk_tests]\nlogid=2\n");
}

TEST_F(SdkClientTest, ThreadsPreparingAtOnceShareNoNumber) {
  Farsel::MutableActiveConfig().app_key = "TESTAPPKEY000004";
  std::atomic<int> getter_calls{0};
  FarselClient::set_common_param_getters({{"g", [&] { return std::to_string(++getter_calls); }}});
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::vector<Farsel::ParamMap>> prepared(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) prepared[t].push_back(Client::PrepareParams("dt_many", {}, 1));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> seqs, counts;
  for (const auto& list : prepared) {
    for (const auto& params : list) {
      seqs.insert(Get(params, "seq"));
      counts.insert(Get(params, "A100"));
    }
  }
  EXPECT_EQ(seqs.size(), size_t{kThreads * kEach});
  EXPECT_EQ(counts.size(), size_t{kThreads * kEach});
  EXPECT_EQ(getter_calls.load(), kThreads * kEach);  // once per event
  EXPECT_EQ(ReadHostFile(CounterFile("TESTAPPKEY000004")), "[farsel_sdk_tests]\nlogid=200\n");
}

TEST_F(SdkClientTest, CommonParamsGetTheDeviceIdAndValidText) {
  Farsel::MutableActiveConfig().ansi_code_page = 936;
  FarselClient::set_common_params({{"name", "\xD6\xD0\xCE\xC4"}});
  FarselClient::set_common_params({{"other", "1"}});  // merges, keeps "name"
  EXPECT_EQ(FarselClient::common_params(),
            (Farsel::ParamMap{{"A3", FarselClient::FarselDeviceId()}, {"name", "中文"}, {"other", "1"}}));
}

TEST_F(SdkClientTest, TextMadeValidUtf8) {
  const std::string euros(100, '\x80');
  std::string euros_utf8;
  for (int i = 0; i < 100; ++i) euros_utf8 += "\xE2\x82\xAC";
  const struct {
    const char* name;
    int32_t code_page;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", 936, "", ""},
      {"valid UTF-8 kept byte for byte", 936, "caf\xC3\xA9", "caf\xC3\xA9"},
      {"C0 80 counts as valid", 936, "\xC0\x80", "\xC0\x80"},
      {"GBK name", 936, "\xD6\xD0\xCE\xC4", "中文"},
      {"encoded surrogate read in the code page", 936, "\xED\xA0\x80", "\xE9\xA0\x8E\xE2\x82\xAC"},
      {"read up to a zero byte", 936, std::string("\xD6\xD0\0\xCE\xC4", 5), "中"},
      {"undecodable byte in the code page", 936, "a\xFF", "a\xEF\xBF\xBD"},
      {"three UTF-8 bytes per input byte", 1252, euros, euros_utf8},
      {"no code page: UTF-8 with replacements", 0, "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a code page the host lacks", 99999, "\xFF", "Invalid UTF-8 String"},
      {"nothing before the zero byte", 936, std::string("\0\xFF", 2), "Invalid UTF-8 String"},
  };
  for (const auto& c : cases) {
    Farsel::MutableActiveConfig().ansi_code_page = c.code_page;
    EXPECT_EQ(FarselClient::ToValidUtf8(c.in), c.out) << c.name;
  }
}

// Counts `n` events in a child process; the child's last value.
pid_t CountInChild(int n) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (int i = 0; i < n; ++i) FarselClient::NextLogId();
    _exit(0);
  }
  return pid;
}

TEST_F(SdkClientTest, CounterAcrossProcessesLosesNoCount) {
  Farsel::MutableActiveConfig().app_key = "TESTAPPKEY000002";
  // The first event writes 1 under a section named after the executable.
  EXPECT_EQ(FarselClient::NextLogId(), u"1");
  EXPECT_EQ(ReadHostFile(CounterFile("TESTAPPKEY000002")), "[farsel_sdk_tests]\nlogid=1\n");
  // Two processes counting at once, then this one again: every count is there.
  const pid_t a = CountInChild(200);
  const pid_t b = CountInChild(200);
  int status = 0;
  ASSERT_EQ(waitpid(a, &status, 0), a);
  ASSERT_EQ(waitpid(b, &status, 0), b);
  EXPECT_EQ(FarselClient::NextLogId(), u"402");
  EXPECT_EQ(ReadHostFile(CounterFile("TESTAPPKEY000002")), "[farsel_sdk_tests]\nlogid=402\n");
}

// Another process that keeps the counter's lock (stopped, hung) costs the
// run one wait, not one per event: once given up, the lock is only tried.
// The counting goes on unlocked meanwhile.
TEST_F(SdkClientTest, ACounterLockHeldByAnotherProcessIsWaitedForOncePerRun) {
  static std::atomic<int> asked{0};
  const auto previous = Farsel::SetFileLockPause(+[](std::chrono::milliseconds) { return ++asked, false; });
  const fs::path file = root_.path() / "counter.ini";
  // Another open of the lock file is another holder, as another process's is.
  const int holder = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  Farsel::EventCounter counter;
  EXPECT_EQ(counter.Next(utils::Utf8ToWide(file.string()), u"exe"), u"1");
  const int waited = asked.load();
  EXPECT_GT(waited, 0) << "the first event did not wait for the lock";
  EXPECT_EQ(counter.Next(utils::Utf8ToWide(file.string()), u"exe"), u"2");
  EXPECT_EQ(counter.Next(utils::Utf8ToWide(file.string()), u"exe"), u"3");
  EXPECT_EQ(asked.load(), waited) << "a later event waited for the lock again";
  EXPECT_EQ(ReadHostFile(file), "[exe]\nlogid=3\n");
  ::close(holder);
  Farsel::SetFileLockPause(previous);
}

int g_named_fd = -1;
// The host's handler for a held file in the child below: one line per call.
void WriteNamed(const std::string& path, std::chrono::milliseconds) {
  const std::string line = path + "\n";
  (void)!::write(g_named_fd, line.data(), line.size());
}

// Lines from `fd` until "end" or its close, at most `deadline` for each.
std::vector<std::string> ReadLines(int fd, std::chrono::milliseconds deadline) {
  std::vector<std::string> lines;
  std::string buffer;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) return lines;
    char chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return lines;
    buffer.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
      lines.push_back(buffer.substr(0, end));
      if (lines.back() == "end") return lines;
    }
  }
}

// A run stopped with Ctrl-Z while it holds the SDK's three user-wide files
// (the machine-id share as it generates the id, the profile, the counter's
// lock): a later run waits a moment for each, goes on without it, and names
// each through the host's handler, once.
TEST_F(SdkClientTest, FilesARunStoppedWithCtrlZHoldsAreNamedAndTheNextRunGoesOn) {
  const std::string key = "TESTAPPKEY000007";
  const fs::path profile = root_.path() / "data" / "Corvane" / "farsel" / "GlobalMgr.db";
  const fs::path counter_lock = CounterFile(key).string() + ".lock";
  fs::create_directories(profile.parent_path());
  fs::create_directories(counter_lock.parent_path());
  const std::string share = Farsel::MachineIdSharePath();
  ASSERT_FALSE(share.empty());
  const std::set<std::string> held = {share, profile.string(), counter_lock.string()};

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    for (const std::string& path : held) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    }
    (void)!::write(ready[1], "h", 1);
    ::raise(SIGSTOP);
    for (;;) ::pause();
  }
  ASSERT_GT(holder, 0);
  // Killed whatever the checks below find.
  struct Kill {
    pid_t pid;
    ~Kill() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } kill_holder{holder};
  ::close(ready[1]);
  char h = 0;
  ASSERT_EQ(::read(ready[0], &h, 1), 1);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status));

  int named[2];
  ASSERT_EQ(::pipe(named), 0);
  const pid_t rerun = fork();
  if (rerun == 0) {
    ::close(named[0]);
    g_named_fd = named[1];
    Farsel::SetFileLockWaitHandler(&WriteNamed);
    Farsel::MutableActiveConfig().app_key = key;
    // What the client's start and its first events use: the device id, then
    // the log id of each event.
    const bool id = FarselClient::FarselDeviceId().size() == 32;
    const bool counted = FarselClient::NextLogId() == u"1" && FarselClient::NextLogId() == u"2";
    const std::string end = id && counted ? "end\n" : "failed\n";
    (void)!::write(named[1], end.data(), end.size());
    _exit(0);
  }
  ASSERT_GT(rerun, 0);
  ::close(named[1]);
  const std::vector<std::string> lines = ReadLines(named[0], std::chrono::minutes(2));
  ::close(named[0]);
  const bool ended = !lines.empty() && lines.back() == "end";
  if (!ended) ::kill(rerun, SIGKILL);
  ASSERT_EQ(::waitpid(rerun, &status, 0), rerun);
  ASSERT_TRUE(ended) << "the run did not go on past the held files";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::vector<std::string> names(lines.begin(), lines.end() - 1);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), held);
  EXPECT_EQ(names.size(), held.size()) << "each held file is named once";
}

TEST_F(SdkClientTest, CounterFileValues) {
  const struct {
    const char* stored;
    const char16_t* next;
  } cases[] = {
      {"", u"1"},    {"41", u"42"}, {"  7x", u"8"},
      {"abc", u"1"}, {"-5", u"-4"}, {"9223372036854775807", u"9223372036854775807"},
  };
  const fs::path file = root_.path() / "counter.ini";
  for (const auto& c : cases) {
    WriteHostFile(file, std::string("[exe]\nlogid=") + c.stored + "\n");
    Farsel::EventCounter counter;
    EXPECT_EQ(counter.Next(utils::Utf8ToWide(file.string()), u"exe"), c.next) << c.stored;
  }
}

// The counter file is the SDK's own: what stands at its path other than a
// regular file (a FIFO would hold the counting thread for good, /dev/zero
// would never end) is set aside, and the count begins afresh in a new file.
TEST_F(SdkClientTest, WhatIsNoFileAtTheCounterFilesPathIsSetAside) {
  const fs::path file = root_.path() / "counter.ini";
  size_t kinds = 0;
  for (const testing_support::Odd kind : testing_support::kNoFileKinds) {
    ++kinds;
    SCOPED_TRACE(testing_support::Name(kind));
    testing_support::Make(kind, file);
    const std::u16string next = testing_support::WithoutHanging(file, [&] {
      Farsel::EventCounter counter;
      return counter.Next(utils::Utf8ToWide(file.string()), u"exe");
    });
    EXPECT_EQ(next, u"1");
    EXPECT_EQ(ReadHostFile(file), "[exe]\nlogid=1\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(root_.path())) {
      kept += entry.path().filename().string().starts_with("counter.ini.corrupt-");
    }
    EXPECT_EQ(kept, kinds);
    std::error_code ec;
    fs::remove(file, ec);
  }
}

TEST_F(SdkClientTest, DebugKeyNamesTheCounterFileAndTheLogSaysSo) {
  FarselConfig config;
  config.app_key = "0ZKD3WNU615YFJR8";
  config.debug_app_key = "TQLMRAVEXO47215D";
  config.debug = true;
  config.db_path = "/some/db";
  config.storage_enabled = 0;
  FarselClient::InitSDK(config);
  EXPECT_EQ(FarselClient::config().app_key, "TQLMRAVEXO47215D");
  EXPECT_EQ(FarselClient::GetConfigIniPath(), utils::Utf8ToWide(CounterFile("TQLMRAVEXO47215D").string()));
  EXPECT_TRUE(fs::is_directory(root_.path() / "data" / "Corvane" / "DtConfig"));
  FarselClient::UninitSDK();
  EXPECT_NE(ReadHostFile(log_).find("sdk init debug:true, db path:/some/db"), std::string::npos);
}

TEST_F(SdkClientTest, EventsBeforeAndAfterStartUpReachTheCollector) {
  pack_testing::UseTestKeys();
  const auto collector = fake_collector::FakeCollector::Start();
  ASSERT_TRUE(collector);
  // Before start-up: no key, so no counter file, and no server settings yet.
  FarselClient::Report("dt_early", {{"own", "1"}});
  EXPECT_EQ(FarselClient::GetConfigIniPath(), u"");

  FarselConfig config;
  config.app_key = "TESTAPPKEY000003";
  config.storage_enabled = 0;
  config.report_host = "127.0.0.1";
  config.report_port = collector->port();
  config.report_public_key = fake_collector::KeyPair::ForProcess()->public_key_pem();
  FarselClient::InitSDK(config);
  FarselClient::set_common_params({{"data_version", "v0002"}});
  FarselClient::set_common_param_getters({{"region", [] { return std::string("CN"); }}});
  FarselClient::Report("dt_late", {{"own", "2"}});
  ASSERT_TRUE(collector->WaitForEvents(2, std::chrono::seconds(20)));
  FarselClient::UninitSDK();

  // Each event travels on a connection of its own, so they may arrive in
  // either order; the early one is the one counted first.
  auto events = collector->events();
  ASSERT_EQ(events.size(), 2u);
  if (events[0].event_code != "dt_early") std::swap(events[0], events[1]);
  EXPECT_EQ(events[0].event_code, "dt_early");
  EXPECT_EQ(events[0].app_key, "TESTAPPKEY000003");
  EXPECT_EQ(Get(events[0].params, "own"), "1");
  EXPECT_EQ(Get(events[0].params, "A100"), "1");
  EXPECT_EQ(Get(events[0].params, "seq"), "0");
  EXPECT_EQ(Get(events[0].params, "data_version"), "<absent>");
  EXPECT_EQ(Get(events[0].params, "region"), "<absent>");
  EXPECT_EQ(events[1].event_code, "dt_late");
  EXPECT_EQ(Get(events[1].params, "data_version"), "v0002");
  EXPECT_EQ(Get(events[1].params, "region"), "CN");
  EXPECT_EQ(Get(events[1].params, "seq"), "1");
  // The early event's count reaches the file with the first one that has it.
  EXPECT_EQ(Get(events[1].params, "A100"), "2");
  EXPECT_EQ(ReadHostFile(CounterFile("TESTAPPKEY000003")), "[farsel_sdk_tests]\nlogid=2\n");
  EXPECT_EQ(Get(events[1].params, "A3"), FarselClient::FarselDeviceId());
}

// A configuration that names only the keys and the report server, the rest
// left as made (and as the active configuration is before start-up): events
// go over TCP, are sent under the application key rather than the debug
// key, are kept until delivered in a store in the user's application data,
// and no SDK log is written.
TEST_F(SdkClientTest, OnlyKeysAndServerGiven) {
  pack_testing::UseTestKeys();
  fake_collector::FakeCollector::Options refusing;
  refusing.mode = fake_collector::Mode::kFail;
  const auto collector = fake_collector::FakeCollector::Start(refusing);
  ASSERT_TRUE(collector);
  FarselConfig config;
  config.app_key = "TESTAPPKEY000006";
  config.debug_app_key = "TESTDEBUGKEY0006";
  config.report_host = "127.0.0.1";
  config.report_port = collector->port();
  config.report_public_key = fake_collector::KeyPair::ForProcess()->public_key_pem();
  FarselClient::InitSDK(config);
  FarselClient::Report("dt_defaults", {{"own", "1"}});
  // The collector refuses it three times in a row; the stop then finds it
  // parked or parks it.
  ASSERT_TRUE(collector->WaitForEvents(3, std::chrono::seconds(20)));
  FarselClient::UninitSDK();

  for (const auto& event : collector->events()) {
    EXPECT_EQ(event.event_code, "dt_defaults");
    EXPECT_EQ(event.app_key, "TESTAPPKEY000006");
  }
  const fs::path store = root_.path() / "data" / "Corvane" / "farsel" / "fq_TESTAPPKEY000006_0e.db";
  ASSERT_TRUE(fs::exists(store));
  SQLite::Database db(store.string(), SQLite::OPEN_READONLY);
  SQLite::Statement row(db, "SELECT report_count, running, event_content FROM farsel_events");
  ASSERT_TRUE(row.executeStep());
  EXPECT_GE(row.getColumn(0).getInt(), 3);
  EXPECT_EQ(row.getColumn(1).getInt(), 0);
  EXPECT_NE(row.getColumn(2).getString().find("\"own\":\"1\""), std::string::npos);
  EXPECT_FALSE(row.executeStep());
  EXPECT_FALSE(fs::exists(log_));
}

// No session key can be made until the test allows it.
std::atomic<bool> random_allowed{false};
bool RandomOnceAllowed(uint8_t* bytes, size_t size) { return random_allowed && Farsel::KernelRandom(bytes, size); }

TEST_F(SdkClientTest, AnEventReportedWithoutASessionKeyArrivesOnceOneCanBeMade) {
  TransportMgr::Options options;
  options.reload_interval = std::chrono::milliseconds(50);
  TransportMgr::SetInstanceOptions(options);
  pack_testing::UseTestKeys(&RandomOnceAllowed);
  const auto collector = fake_collector::FakeCollector::Start();
  ASSERT_TRUE(collector);
  FarselConfig config;
  config.app_key = "TESTAPPKEY000005";
  config.db_path = (root_.path() / "db").string();
  fs::create_directories(config.db_path);
  config.report_host = "127.0.0.1";
  config.report_port = collector->port();
  config.report_public_key = fake_collector::KeyPair::ForProcess()->public_key_pem();
  FarselClient::InitSDK(config);
  FarselClient::Report("dt_keyless", {{"own", "1"}});

  // Kept in the store, tried without a frame and parked.
  const auto attempts = [&] {
    SQLite::Database db(RequestStorage::GetDbFilePath(config.db_path, config.app_key), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT report_count FROM farsel_events WHERE event_code = 'dt_keyless'");
    return query.executeStep() ? query.getColumn(0).getInt64() : int64_t{-1};
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (attempts() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(attempts(), 3);
  EXPECT_EQ(collector->counts().connections, 0);

  random_allowed = true;
  ASSERT_TRUE(collector->WaitForEvents(1, std::chrono::seconds(20)));
  FarselClient::UninitSDK();
  const auto events = collector->events();
  EXPECT_EQ(events[0].event_code, "dt_keyless");
  EXPECT_EQ(Get(events[0].params, "own"), "1");
  EXPECT_EQ(attempts(), -1);  // delivered: the row is gone
}

}  // namespace
