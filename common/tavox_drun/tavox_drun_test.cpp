// The identity channel and the device-identity library, with the fake
// library of testing/fake_tavox. The library stays loaded for the process, so
// every scenario that loads it runs in a fresh process.
#include "common/tavox_drun/tavox_drun.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ios>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "common/deployment/deployment_settings.h"
#include "common/log/logger.h"
#include "common/tavox_drun/drun_channel.h"
#include "common/tavox_drun/tavox_sdk.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "testing/occurrences.h"
#include "testing/scoped_root.h"

namespace {

using testing_support::Occurrences;

namespace fs = std::filesystem;
using testing_support::ReadHostFile;
using testing_support::ScopedRoot;
using testing_support::WriteHostFile;

const fs::path kFakeLibrary = fs::path(NUVAREL_BIN_DIR) / "fake_tavox" / tavox_drun::kTavoxLibraryName;

// Runs body in the child of an exit test. The "threadsafe" style starts the test program again and
// repeats the test up to this call, so statics such as the loaded library and the read settings
// begin fresh, and the caller's code before this point runs in the child too. An EXPECT that fails
// in the child is unknown to the parent, so it is passed on as exit code 1.
void InFreshProcess(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1);  // failures are printed on standard output; show them in the result
        body();
        std::fflush(stdout);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A root with a library folder named by the deployment settings and the
// fake library's call log. Call before anything reads the settings.
struct Machine {
  // Stays the first member: folder and calls are built from it in declaration order.
  ScopedRoot root;
  fs::path folder = root.path() / "identity";
  fs::path calls = root.path() / "tavox_calls.txt";

  // Without configure_folder the settings are "{}", so no library folder is named; without
  // plant_library the folder exists but stays empty.
  explicit Machine(bool configure_folder = true, bool plant_library = true) {
    fs::create_directories(folder);
    // Set outright, because a umask such as 002 would leave the folder group-writable and the
    // loader would refuse it.
    fs::permissions(folder, fs::perms(0755));
    if (plant_library) Plant(folder);
    const fs::path settings = root.path() / "deployment.json";
    WriteHostFile(settings, configure_folder ? "{\"identity_library_folder\":\"" + folder.string() + "\"}" : "{}");
    setenv(deployment::kOverrideVariable, settings.c_str(), 1);
    setenv("FAKE_TAVOX_LOG", calls.c_str(), 1);
  }
  // Static, so that a test can also plant a copy outside folder. The mode is set after the copy
  // because a group write bit alone makes the loader refuse the file.
  static void Plant(const fs::path& dir) {
    fs::copy_file(kFakeLibrary, dir / tavox_drun::kTavoxLibraryName, fs::copy_options::overwrite_existing);
    fs::permissions(dir / tavox_drun::kTavoxLibraryName, fs::perms(0755));
  }
  // The library's calls in the order they were logged, one entry per line; an empty log gives an
  // empty vector.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadHostFile(calls));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Each case scripts the fake's answers through environment variables, then compares both the
// returned ids and the exact sequence of library calls.
TEST(TavoxDrun, IdentityFromTheFakeLibrary) {
  struct Case {
    std::string name;
    // As the expected lines show, "ok" lets every a1 succeed, "fail_with_params" refuses only the
    // call that carries JSON, and "fail" refuses both.
    const char* a1_mode;
    // How many calls of b fail before one succeeds: "2" gives two lines ending in 3, then one
    // ending in 0.
    const char* b_fails;
    int calls;                          // of GetTvx36Cached
    std::vector<std::string> ids;       // what each call returns
    std::vector<std::string> expected;  // the library's calls; {KEY}, {GUID} and {ID} filled in
  };
  const std::string id = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
  // The expected lines also pin what is not called. In the first case two calls leave one b line,
  // since the id is held after the first. When a1 always fails, two calls make four a1 lines and b
  // is never reached. In the last case four calls make one a1 line and three b lines. A start
  // without parameters shows "json=" because Init passes empty text, not "{}".
  const std::vector<Case> cases = {
      {"ready at once",
       "ok",
       "0",
       2,
       {id, id},
       {"a1 key={KEY} json={\"GUID\":\"{GUID}\"} flag=1 -> 0", "b key={KEY} size=70 -> 0"}},
      {"a1 fails with the guid, succeeds without",
       "fail_with_params",
       "0",
       1,
       {id},
       {"a1 key={KEY} json={\"GUID\":\"{GUID}\"} flag=1 -> 1", "a1 key={KEY} json= flag=0 -> 0",
        "b key={KEY} size=70 -> 0"}},
      {"a1 always fails: both steps again on every call",
       "fail",
       "0",
       2,
       {"", ""},
       {"a1 key={KEY} json={\"GUID\":\"{GUID}\"} flag=1 -> 1", "a1 key={KEY} json= flag=0 -> 1",
        "a1 key={KEY} json={\"GUID\":\"{GUID}\"} flag=1 -> 1", "a1 key={KEY} json= flag=0 -> 1"}},
      {"b retried until it gives the id, then never asked again",
       "ok",
       "2",
       4,
       {"", "", id, id},
       {"a1 key={KEY} json={\"GUID\":\"{GUID}\"} flag=1 -> 0", "b key={KEY} size=70 -> 3", "b key={KEY} size=70 -> 3",
        "b key={KEY} size=70 -> 0"}},
  };
  for (const auto& c : cases) {
    // Capturing c by reference works because the child runs the loop itself and has its own cases.
    InFreshProcess([&] {
      Machine machine;
      setenv("FAKE_TAVOX_A1", c.a1_mode, 1);
      setenv("FAKE_TAVOX_B_FAILS", c.b_fails, 1);
      for (int i = 0; i < c.calls; ++i) EXPECT_EQ(tavox_drun::TavoxDrun::GetTvx36Cached(), c.ids[i]) << c.name << i;
      std::vector<std::string> expected;
      // Copied, since the placeholders are replaced in place and the case is const.
      for (std::string line : c.expected) {
        // Looked up only here, after Machine has pointed the settings at its own file.
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"{KEY}", deployment::Get().sdk.app_key},
                                       {"{GUID}", FarselClient::FarselDeviceId()}}) {
          // Searches from the start after each replacement, so it ends only if the new text does
          // not contain the placeholder.
          for (size_t at; (at = line.find(from)) != std::string::npos;) line.replace(at, from.size(), to);
        }
        expected.push_back(line);
      }
      EXPECT_EQ(machine.Calls(), expected) << c.name;
    });
  }
}

TEST(TavoxDrun, LoadedOnlyFromTheConfiguredTrustedFolder) {
  struct Case {
    std::string name;
    // Runs after Machine has planted an acceptable library, so that a case spoils just the one
    // thing it is about.
    std::function<void(Machine&)> arrange;
    bool configure_folder;
    int status;
  };
  const std::vector<Case> cases = {
      {"no folder configured, a library beside the executable and in the working folder",
       [](Machine& m) {
         // With copies beside the executable and in the working folder, kTavoxNoFolder shows that
         // neither place is searched.
         Machine::Plant(fs::read_symlink("/proc/self/exe").parent_path());
         fs::current_path(m.folder);
       },
       false, tavox_drun::kTavoxNoFolder},
      {"no library in the folder", [](Machine& m) { fs::remove(m.folder / tavox_drun::kTavoxLibraryName); }, true,
       tavox_drun::kTavoxNoFile},
      {"library writable by the group",
       [](Machine& m) { fs::permissions(m.folder / tavox_drun::kTavoxLibraryName, fs::perms(0775)); }, true,
       tavox_drun::kTavoxUntrustedFile},
      {"folder writable by others", [](Machine& m) { fs::permissions(m.folder, fs::perms(0757)); }, true,
       tavox_drun::kTavoxUntrustedFile},
      {"library is a link",
       [](Machine& m) {
         // The link's target keeps mode 0755 and would load by itself; it is the link that makes
         // open fail with ELOOP, reported as kTavoxUntrustedFile.
         fs::rename(m.folder / tavox_drun::kTavoxLibraryName, m.root.path() / "real.so");
         fs::create_symlink(m.root.path() / "real.so", m.folder / tavox_drun::kTavoxLibraryName);
       },
       true, tavox_drun::kTavoxUntrustedFile},
  };
  for (const auto& c : cases) {
    InFreshProcess([&] {
      Machine machine(c.configure_folder);
      c.arrange(machine);
      const std::string dir = deployment::Get().identity_library_folder;
      // Init is asked directly because GetTvx36Cached gives empty text for every failure and would
      // hide which check refused. A load failure returns before a1 is looked up.
      const int status = tavox_drun::TavoxSdk::GetInstance().Init(
          {}, false, dir.empty() ? std::nullopt : std::optional<std::string>(dir));
      EXPECT_EQ(status, c.status) << c.name;
      EXPECT_EQ(tavox_drun::TavoxDrun::GetTvx36Cached(), "") << c.name;
      // Asked again to show that the first failure left nothing behind that yields an id.
      EXPECT_EQ(tavox_drun::TavoxDrun::GetTvx36Cached(), "") << c.name;
      EXPECT_TRUE(machine.Calls().empty()) << c.name;  // nothing was loaded
      std::error_code ignored;
      // The first case's copy beside the executable lies outside the scoped root and would outlive
      // it. The error code keeps a failed removal from throwing.
      fs::remove(fs::read_symlink("/proc/self/exe").parent_path() / tavox_drun::kTavoxLibraryName, ignored);
    });
  }
}

TEST(TavoxDrun, FlatJson) {
  struct Case {
    std::map<std::string, std::string> params;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{{"GUID", "0123456789abcdef0123456789abcdef"}}, R"({"GUID":"0123456789abcdef0123456789abcdef"})"},
      {{{"a", "say \"hi\""}}, R"({"a":"say \"hi\""})"},
      {{{"a", std::string("x\x01y", 3)}}, R"({"a":"x\u0001y"})"},
      {{{"a", "\b\t\n\f\r\\\x1F"}}, R"({"a":"\b\t\n\f\r\\\u001F"})"},
      {{{"k\"ey", "\xC3\xA9\x7F"}}, "{\"k\"ey\":\"\xC3\xA9\x7F\"}"},  // keys unescaped, bytes from 127 unchanged
      {{{"a", std::string("x\n\0y", 4)}}, R"({"a":"x\n"})"},          // written up to the first zero byte
      {{{"b", "2"}, {"a", ""}}, R"({"a":"","b":"2"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(tavox_drun::ToFlatJson(c.params), c.json);
}

// The found channel reports its own spelling, not the caller's: "cORVANE" gives "Corvane".
// "Corvane2" shows that a matching beginning is not enough.
TEST(TavoxDrun, ChannelsByNameWithoutLetterCase) {
  struct Case {
    std::string id;
    bool found;
    int type;
    std::string channel_id;
  };
  for (const auto& c : {Case{"Corvane", true, 1, "Corvane"}, Case{"cORVANE", true, 1, "Corvane"},
                        Case{"360", true, 0, "360"}, Case{"Corvane2", false, 0, ""}, Case{"", false, 0, ""}}) {
    const auto channel = sdk_channel::DrunChannelInterface::createInterfaceFromId(c.id);
    ASSERT_EQ(channel != nullptr, c.found) << c.id;
    if (!channel) continue;
    EXPECT_EQ(channel->GetChannelInfo().type, c.type);
    EXPECT_EQ(channel->GetChannelInfo().value, "");
    EXPECT_EQ(channel->GetChannelId(), c.channel_id);
  }
  EXPECT_EQ(sdk_channel::GetDrunChannel()->GetChannelId(), "Corvane");
  // Compares what two calls return: the same channel object is handed out each time.
  EXPECT_EQ(sdk_channel::GetDrunChannel(), sdk_channel::GetDrunChannel());
}

TEST(TavoxDrun, DeviceGuidAndTheOneLogLine) {
  InFreshProcess([] {
    Machine machine(false, false);
    Logger::GetInstance()->Start("tavox_test", std::ios_base::app);
    // Three rounds, so that a log line written on every isDrun call would be counted three times
    // below.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(tavox_drun::TavoxDrun::GetDeviceGuid(), FarselClient::FarselDeviceId());
      EXPECT_EQ(tavox_drun::TavoxDrun::GetTvx36(), "");
      EXPECT_FALSE(tavox_drun::TavoxDrun::isDrun());
    }
    Logger::GetInstance()->Stop();
    const auto log =
        platform::fs::ToHostPath(platform::special_folders::TempPath() + u"Corvane\\Nuvarel\\tavox_test.log");
    ASSERT_TRUE(log);
    const std::string text = ReadHostFile(*log);
    // The channel number 1 is the type that the "Corvane" channel reports.
    const std::string line = "[operator ()]: [tavox_drun::TavoxDrun::isDrun]process \"" +
                             fs::read_symlink("/proc/self/exe").string() + "\" isDrun: false, sdk_channel: 1\n";
    EXPECT_EQ(Occurrences(text, line), 1u) << text;
  });
}

}  // namespace
