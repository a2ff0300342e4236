// The client's start commands: their exact texts, and their delivery to the
// fake client (testing/fake_client) over IPC or by starting it.
#include "src/tool/launch_market.h"

#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <nlohmann/json.hpp>

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "common/ipc/ipc_context.h"
#include "common/log/logger.h"
#include "platform/files/fs.h"
#include "src/global_config.h"
#include "src/tool/report_info_flags.h"
#include "testing/fake_client.h"
#include "testing/occurrences.h"
#include "testing/scoped_root.h"

namespace {

using testing_support::Occurrences;

using nlohmann::json;

// The flags alone, all off, as the commands carry them.
constexpr char kFlagsOff[] =
    "%7B%22is_relate_engine%22%3Afalse%2C%22is_request_envtest%22%3Afalse%2C%22is_show_progress%22%3Afalse%7D";

// Gives each test its own root, component setup and log file. The tests change the shared
// GlobalConfig directly through Config() and then look at three results: the command text, what
// the fake client received or was started with, and the log.
class LaunchMarketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the fake clients of this test count as running clients.
    root_.WriteMachineJson({{"process_scope", "root"}});
    // ClientFolder() and the component registry keys used by the tests come from this instance, so
    // it is set up before any test body runs.
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    // Truncating the file keeps the lines of an earlier test out of the searches and counts made
    // on Log().
    Logger::GetInstance()->Start("launch_market_test", std::ios_base::trunc);
  }
  // Runs after tests that never called Init as well, so a test need not clean up the IPC context
  // itself.
  void TearDown() override { ipc::IpcContext::Instance().Uninit(); }
  // Stops the logger before reading its file, so a test calls this after its last action that
  // should be logged. An unmapped path gives an empty text, on which the searches for expected
  // lines fail.
  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(Logger::GetInstance()->log_path());
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }
  static GlobalConfig& Config() { return GlobalConfig::GetInstance(); }
  // Where the installer starts the client; the fake client is copied there.
  static std::u16string ClientFolder() { return MultiInst::GetInstance().GetComponentBinPath(kComponentClient, false); }
  static std::filesystem::path ClientHostFolder() { return *platform::fs::ToHostPath(ClientFolder()); }
  // Both sides listen in the Global namespace, as an elevated client does.
  void ListenGlobally() {
    // The machine settings are written before Init, and the tests start their fake client after
    // this call, so both sides begin with the elevated setting in place.
    root_.WriteMachineJson({{"process_scope", "root"}, {"elevated", true}});
    ipc::IpcContext::Instance().Init(ipc::Installer);
  }
  testing_support::ScopedRoot root_;
};

// Compares whole command texts, so a change in parameter order, defaults or encoding shows up
// here. It needs a process in which GetReportInfoFlags has not yet run with a flag set, because
// the first result is kept for the life of the process.
TEST_F(LaunchMarketTest, CommandTexts) {
  // The flags are taken at the first use in the process: all off here.
  const std::string source =
      R"({"extra_info":{"apk_channel":"ch 1","n":"é"},"report_info":{"is_show_progress":{"d":1},"x":null}})";
  // The flag is_show_progress is false and not an object, so {"d":1} replaces it instead of being
  // merged. The null "x" is added as a member, not dropped, and the keys come out sorted.
  const std::string merged_report =
      base::UrlEncode(R"({"is_relate_engine":false,"is_request_envtest":false,"is_show_progress":{"d":1},"x":null})");
  // One configuration, the builder to run on it, and the expected text with the number of JSON
  // failures the builder should log.
  struct Case {
    const char* name;
    std::string install_source;
    std::string app_id;
    // The optionals allow an unset value to be tested: with std::nullopt for app_pullup_type the
    // command must carry the fallback 2.
    std::optional<int32_t> pullup_type;
    std::optional<int32_t> app_pullup_type;
    std::string window_config;
    std::function<std::string()> build;
    std::string expected;
    // Counts log lines from ExtraInfoFromInstaller. A string "extra_info" gives 1, not 2, because
    // the first insertion throws and the second is not reached.
    size_t insert_failures = 0;
    // Counts lines from reading the install source. The window-active command reads it once, in
    // GetReportInfo, so both "not json" and a "report_info" that is an array give 1.
    size_t parse_failures = 0;
  };
  // The channel id is not set by the cases, yet the texts expect 2100100046, so the configuration
  // supplies it and the builders' fallback of 0 is not used. The plain-text cases hold "&" and a
  // space on purpose: app_id, the apk channel and window_config must arrive unencoded.
  const Case cases[] = {
      {"install app, nothing configured", "", "", 1, 0, "", [] { return BuildInstallAppCommand(false); },
       std::string("nuvarel://app/installAndNoticeDownloader?wuk_downloader_channel_id=2100100046&pkgname="
                   "&game_type=0&apk_channel=&silent=1&client_type=-1&extra_info="
                   "%7B%22show_env_check%22%3Afalse%2C%22source%22%3A%22installer%22%7D&report_info=") +
           kFlagsOff + "&is_new_install=true"},
      {"install app keeps plain texts unencoded and report_info to the flags", source, "com.x&y=z", 1, 0, "",
       [] { return BuildInstallAppCommand(true); },
       "nuvarel://app/installAndNoticeDownloader?wuk_downloader_channel_id=2100100046&pkgname=com.x&y=z"
       "&game_type=0&apk_channel=ch 1&silent=1&client_type=-1&extra_info=" +
           base::UrlEncode(R"({"apk_channel":"ch 1","n":"é","show_env_check":true,"source":"installer"})") +
           "&report_info=" + kFlagsOff + "&is_new_install=true"},
      {"extra_info that is a string is sent as it is", R"({"extra_info":"s"})", "a", 1, 0, "",
       [] { return BuildInstallAppCommand(false); },
       std::string("nuvarel://app/installAndNoticeDownloader?wuk_downloader_channel_id=2100100046&pkgname=a"
                   "&game_type=0&apk_channel=&silent=1&client_type=-1&extra_info=%22s%22&report_info=") +
           kFlagsOff + "&is_new_install=true",
       1},
      {"call app merges report_info, no app_pullup_type gives 2", source, "com.x", 1, std::nullopt, "w=1&h",
       [] { return BuildCallAppCommand(); },
       "nuvarel://app/callAppAutoAdaptiveEnv?wuk_downloader_channel_id=2100100046&pkgname=com.x&game_type=0"
       "&extra_info=" +
           base::UrlEncode(R"({"apk_channel":"ch 1","n":"é","source":"installer"})") + "&report_info=" + merged_report +
           "&silent=0&app_pullup_type=2&client_type=-1&window_config=w=1&h&is_new_install=true"},
      {"call app silent with pullup 2", "", "com.x", 2, 1, "", [] { return BuildCallAppCommand(); },
       std::string("nuvarel://app/callAppAutoAdaptiveEnv?wuk_downloader_channel_id=2100100046&pkgname=com.x"
                   "&game_type=0&extra_info=%7B%22source%22%3A%22installer%22%7D&report_info=") +
           kFlagsOff + "&silent=1&app_pullup_type=1&client_type=-1&window_config=&is_new_install=true"},
      {"window active, pullup 1", source, "", 1, 0, "", [] { return BuildWindowActiveCommand(); },
       "nuvarel://client/windowActive?wuk_downloader_channel_id=2100100046&report_info=" + merged_report +
           "&silent=0&client_type=-1&tray=1"},
      {"window active, pullup 3", "not json", "", 3, 0, "", [] { return BuildWindowActiveCommand(); },
       std::string("nuvarel://client/windowActive?wuk_downloader_channel_id=2100100046&report_info=") + kFlagsOff +
           "&silent=1&client_type=-1&tray=0",
       0, 1},
      {"report_info that is no object leaves the flags", R"({"report_info":[1]})", "", 2, 0, "",
       [] { return BuildWindowActiveCommand(); },
       std::string("nuvarel://client/windowActive?wuk_downloader_channel_id=2100100046&report_info=") + kFlagsOff +
           "&silent=1&client_type=-1&tray=1",
       0, 1},
      {"device check", source, "com.x", 1, 0, "", [] { return BuildOpenDeviceCheckCommand(); },
       std::string("nuvarel://client/openDeviceCheck?isSdk=0&source=installer&pkgname=com.x&silent=1&report_info=") +
           kFlagsOff},
  };
  for (const Case& c : cases) {
    // Each field that the cases vary is assigned every time, so no case inherits a value from the
    // one before it.
    Config().install_source_text = c.install_source;
    Config().install_config.app_id = c.app_id;
    Config().install_config.pullup_type = c.pullup_type;
    Config().install_config.app_pullup_type = c.app_pullup_type;
    Config().window_config = c.window_config;
    // Written before the builder runs, so that the failures it logs land after this marker and are
    // counted for this case.
    LogCallSite("case {}")(c.name);
    EXPECT_EQ(c.build(), c.expected) << c.name;
  }
  // The log lines of each case lie between its marker and the next one.
  const std::string log = Log();
  // Cuts the log into one part per case, from its marker up to the next marker; the last case has
  // no successor and runs to the end of the log.
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The newline makes the match cover the whole name, so a case whose name merely begins like
    // another is not taken for it.
    const size_t begin = log.find(std::string("case ") + cases[i].name + "\n");
    // An ASSERT, because substr would throw on a start position of npos.
    ASSERT_NE(begin, std::string::npos) << cases[i].name;
    const size_t end =
        i + 1 < std::size(cases) ? log.find(std::string("case ") + cases[i + 1].name + "\n") : log.size();
    const std::string part = log.substr(begin, end - begin);
    // The "]: " before the message ties the match to the end of the function name in the log line,
    // so the same words elsewhere do not count.
    EXPECT_EQ(Occurrences(part, "]: json insert fail, message: "), cases[i].insert_failures) << cases[i].name << part;
    EXPECT_EQ(Occurrences(part, "]: json parse fail, message: "), cases[i].parse_failures) << cases[i].name << part;
  }
  // Error 101 is the JSON library's syntax error, raised here by the text "not json".
  EXPECT_NE(log.find("[GetReportInfo]: json parse fail, message: [json.exception.parse_error.101]"), std::string::npos);
  // Error 305 is the library's refusal to use operator[] with a string key on a value that is not
  // an object, here the string "s".
  EXPECT_NE(log.find("json insert fail, message: [json.exception.type_error.305]"), std::string::npos);
}

TEST_F(LaunchMarketTest, ClientCommandLineInKeyOrder) {
  // Quotes inside the command are escaped with a backslash, and the silent option keeps its empty
  // quoted value. Each option ends in a space, the last one included.
  EXPECT_EQ(BuildClientCommandLine("nuvarel://a?b=\"c\"", true),
            u"--from \"1002\" --pseudo-protocol \"nuvarel://a?b=\\\"c\\\"\" --silent \"\" ");
  EXPECT_EQ(BuildClientCommandLine("x", false), u"--from \"1002\" --pseudo-protocol \"x\" ");
}

TEST_F(LaunchMarketTest, ExtraInfoAndApkChannel) {
  // The sources go from no text, through a syntax error and valid JSON that is not an object, to
  // an "extra_info" of the wrong type. The number 7 is still returned as it is, but has no
  // channel; a channel of 5 is not a string and reads as empty.
  const struct {
    std::string source;
    json extra;
    std::string channel;
  } cases[] = {
      {"", nullptr, ""},
      {"{", nullptr, ""},
      {"[1]", nullptr, ""},
      {R"({"extra_info":7})", 7, ""},
      {R"({"extra_info":{"apk_channel":5}})", {{"apk_channel", 5}}, ""},
      {R"({"extra_info":{"apk_channel":"c&d"}})", {{"apk_channel", "c&d"}}, "c&d"},
  };
  for (const auto& c : cases) {
    Config().install_source_text = c.source;
    EXPECT_EQ(GetExtraInfo(), c.extra) << c.source;
    EXPECT_EQ(GetApkChannel(), c.channel) << c.source;
  }
}

// Separates two lifetimes: the report flags are fixed at their first use in the process, while the
// call-app command works out its silent parameter from the current control flags. It needs a
// process of its own, since CommandTexts expects the flags to be fixed as all off.
TEST_F(LaunchMarketTest, FlagsAreTakenOnceTheSilentChoiceEachTime) {
  // Must come before the first builder call, which fixes the report flags with is_show_progress
  // true.
  Config().control_flags.Set(ControlFlags::kIsShowProgress, true);
  Config().install_config.pullup_type = 1;
  Config().install_source_text = R"({"report_info":{"is_show_progress":false}})";
  const std::string with_progress =
      base::UrlEncode(R"({"is_relate_engine":false,"is_request_envtest":false,"is_show_progress":true})");
  const std::string overridden =
      base::UrlEncode(R"({"is_relate_engine":false,"is_request_envtest":false,"is_show_progress":false})");
  // The install-app command carries the flags alone, so the false in "report_info" has no effect
  // on it.
  EXPECT_NE(BuildInstallAppCommand(false).find("&report_info=" + with_progress + "&"), std::string::npos);
  EXPECT_NE(BuildWindowActiveCommand().find("&report_info=" + overridden + "&"), std::string::npos);
  // The merged report says false, yet silent is 1: the choice follows the control flag, not the
  // report that is sent.
  EXPECT_NE(BuildCallAppCommand().find("&report_info=" + overridden + "&silent=1&"), std::string::npos);

  // Clears the live flags. The fixed copy still says true, while silent drops to 0 because the
  // pullup type is 1 and no flag is left.
  Config().control_flags.bits = 0;
  EXPECT_TRUE(GetReportInfoFlags().is_show_progress);
  EXPECT_NE(BuildInstallAppCommand(false).find("&report_info=" + with_progress + "&"), std::string::npos);
  EXPECT_NE(BuildCallAppCommand().find("&silent=0&"), std::string::npos);
  // Relating to the engine is enough for silent=1, without the progress flag and with pullup type
  // 1.
  Config().control_flags.Set(ControlFlags::kIsRelateEngine, true);
  EXPECT_NE(BuildCallAppCommand().find("&silent=1&"), std::string::npos);
}

TEST_F(LaunchMarketTest, AnInstalledEngineIsNoNewInstall) {
  const std::u16string product = MultiInst::GetInstance().GetComponentKey(kComponentOther);
  const std::u16string client = MultiInst::GetInstance().GetComponentKey(kComponentClient);
  // The version values and the two program files together make up the state that IsEngineInstalled
  // accepts in this test.
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, product, u"Version", u"5.1.0.0"));
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, client, u"Version", u"5.1.0.7"));
  ASSERT_TRUE(testing_support::InstallFakeClient(ClientHostFolder()));
  testing_support::WriteHostFile(ClientHostFolder() / "Nuvarel.exe", "");
  // Checked first, so that a wrong setup fails here and is not mistaken for a wrong command text.
  ASSERT_TRUE(GlobalConfig::IsEngineInstalled());
  EXPECT_TRUE(BuildInstallAppCommand(false).ends_with("&is_new_install=false"));
  EXPECT_TRUE(BuildCallAppCommand().ends_with("&is_new_install=false"));
}

// Sends three commands to one listening client and reads each back before the next, so that every
// line read belongs to the command just sent.
TEST_F(LaunchMarketTest, DeliveredOverIpcWhileTheClientListens) {
  ListenGlobally();
  auto client = testing_support::StartFakeClient({"listen"});
  ASSERT_TRUE(client);
  // Silent delivery leaves no trace in the message compared below, because its data holds only the
  // command; the option exists only when the program is started.
  Config().install_config.pullup_type = 2;
  std::string command;
  ASSERT_TRUE(LaunchMarket(command));
  EXPECT_TRUE(command.starts_with("nuvarel://client/windowActive?")) << command;
  const auto line = client->ReadLine();
  ASSERT_TRUE(line);
  // Compares the whole message, so an added or missing field fails as well.
  EXPECT_EQ(json::parse(*line),
            (json{{"msg_id", 10003}, {"from", 10008}, {"data", {{"content", command}}}, {"handle_self_ipc", true}}));

  // The ready-made command of an install the SDK asked for: the flag is set.
  Config().install_from_sdk = 1;
  // The quotes and the "&" must come out of the JSON message exactly as they went in.
  Config().install_config.client_pseudo_protocol = "nuvarel://app/launch?pkg=a&x=\"q\"";
  ASSERT_TRUE(LaunchMarketInstallAppOrLaunchApp(true));
  EXPECT_TRUE(Config().client_launched);
  const auto ready_made = client->ReadLine();
  ASSERT_TRUE(ready_made);
  EXPECT_EQ(json::parse(*ready_made)["data"]["content"], "nuvarel://app/launch?pkg=a&x=\"q\"");

  // Without the SDK's request: the install-app command, composed here.
  Config().install_from_sdk = 0;
  // A string cannot take the "source" member, so this also produces the insertion failure looked
  // for in the log below, while the command is still sent.
  Config().install_source_text = R"({"extra_info":"s"})";
  ASSERT_TRUE(LaunchMarketInstallAppOrLaunchApp(true));
  const auto install_app = client->ReadLine();
  ASSERT_TRUE(install_app);
  const std::string sent = json::parse(*install_app)["data"]["content"];
  EXPECT_TRUE(sent.starts_with("nuvarel://app/installAndNoticeDownloader?")) << sent;
  EXPECT_NE(sent.find("&extra_info=%22s%22&"), std::string::npos) << sent;

  // Only the listener itself was started.
  const auto starts = testing_support::FakeClientStarts();
  // A second entry would mean that the program had been started although the message was taken.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(json::parse(starts[0])["argv"][1], "listen");
  const std::string log = Log();
  EXPECT_NE(log.find("[LaunchMarket]: LaunchMarket:nuvarel://client/windowActive?"), std::string::npos) << log;
  EXPECT_NE(log.find("[LaunchMarketEx]: LaunchMarketEx:nuvarel://app/launch?pkg=a&x=\"q\"\n"), std::string::npos);
  // The failure happens in ExtraInfoFromInstaller but carries the name of the function that called
  // the builder, passed down through `site`.
  EXPECT_NE(log.find("[LaunchMarketInstallApp]: json insert fail, message: "), std::string::npos);
  EXPECT_NE(log.find("[LaunchMarketInstallApp]: send install app protocol " + sent + "\n"), std::string::npos);
}

// Covers the fallback: the client process is found by name, the send fails, and the program in the
// component folder is started instead.
TEST_F(LaunchMarketTest, StartsTheClientWhenItDoesNotListen) {
  ListenGlobally();
  auto deaf = testing_support::StartFakeClient({"deaf"});
  ASSERT_TRUE(deaf);
  // Places the program where LaunchMarketEx looks for it; without it the fallback would have
  // nothing to start.
  ASSERT_TRUE(testing_support::InstallFakeClient(ClientHostFolder()));
  const std::string program = base::WideToUtf8(ClientFolder() + u"\\NuvarelStore.exe");
  // A command with quotes and backslashes arrives as one argument, unchanged.
  const std::string odd = R"(nuvarel://app/x?a="b c"&p=C:\dir\)";
  // Pullup type 1 must leave out --silent entirely, while type 2 adds it with an empty argument
  // that has to survive as an argument of its own. The trailing backslash of `odd` would swallow
  // the closing quote if it were not escaped.
  const struct {
    int32_t pullup_type;
    std::string command;
    std::vector<std::string> argv;
  } cases[] = {
      {1,
       "nuvarel://client/windowActive?x=1",
       {program, "--from", "1002", "--pseudo-protocol", "nuvarel://client/windowActive?x=1"}},
      {2, odd, {program, "--from", "1002", "--pseudo-protocol", odd, "--silent", ""}},
  };
  size_t expected_starts = 1;  // the deaf client
  for (const auto& c : cases) {
    Config().install_from_sdk = 1;
    Config().install_config.pullup_type = c.pullup_type;
    Config().install_config.client_pseudo_protocol = c.command;
    ASSERT_TRUE(LaunchMarketInstallAppOrLaunchApp(false)) << c.command;
    // The start does not wait for the program, so the test waits until the total number of starts
    // is reached. The count is cumulative, which makes the last entry the one from this round.
    const auto starts = testing_support::WaitForFakeClientStarts(++expected_starts);
    ASSERT_EQ(starts.size(), expected_starts) << c.command;
    const json start = json::parse(starts.back());
    EXPECT_EQ(start["argv"], c.argv);
    // The client must run in its own folder, not in the installer's working directory.
    EXPECT_EQ(start["cwd"], ClientHostFolder().string());
  }
  // Shows that the start came after a failed send and not because no client process was found.
  EXPECT_NE(Log().find("[LaunchMarketEx]: ipc pseudo protocol fail, protocol_string: " + odd + "\n"),
            std::string::npos);
}

TEST_F(LaunchMarketTest, NoClientProgramIsAFailure) {
  // The folder exists but holds no program, so the start fails on the missing file: Windows error
  // 2, file not found, rather than 3 for a missing path.
  ASSERT_TRUE(platform::fs::CreateDirectories(ClientFolder()));
  ipc::IpcContext::Instance().Init(ipc::Installer);
  std::string command;
  EXPECT_FALSE(LaunchMarketWithApp(command));
  // The command is composed before the delivery and handed back even though the delivery failed.
  EXPECT_TRUE(command.starts_with("nuvarel://app/callAppAutoAdaptiveEnv?")) << command;
  EXPECT_NE(Log().find("[LaunchMarketEx]: execute store fail, error_code: 2, protocol_string: " + command + "\n"),
            std::string::npos);
}

// An install the SDK asked for without a ready-made command: no launch.
TEST_F(LaunchMarketTest, AnEmptyCommandIsNotALaunch) {
  ListenGlobally();
  auto client = testing_support::StartFakeClient({"listen"});
  ASSERT_TRUE(client);
  // With a listening client and an installed program both routes would work, so a false result can
  // only come from the empty command.
  ASSERT_TRUE(testing_support::InstallFakeClient(ClientHostFolder()));
  Config().install_from_sdk = 1;
  Config().install_config.client_pseudo_protocol = "";
  EXPECT_FALSE(LaunchMarketInstallAppOrLaunchApp(false));
  // The flag stays unset, because the function returns before the line that sets it.
  EXPECT_FALSE(Config().client_launched);
  EXPECT_FALSE(LaunchMarketEx("", true));
  // The next thing the client hears is the next real command.
  ASSERT_TRUE(LaunchMarketEx("nuvarel://client/windowActive?after=1", false));
  // This is the first line read from the client, so an empty command sent earlier would show up
  // here in place of the real one.
  const auto line = client->ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["data"]["content"], "nuvarel://client/windowActive?after=1");
  // The one start is the listener itself; neither empty command started the program.
  EXPECT_EQ(testing_support::FakeClientStarts().size(), 1u);
}

}  // namespace
