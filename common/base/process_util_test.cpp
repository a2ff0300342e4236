/*
 * Exercises process lookup, command lines, CPU sampling and program starts against real child
 * processes. Tests that start a program by its Windows path create a ScopedRoot first, copy the
 * test child to that path and then call the function under test. What the child saw comes back as
 * the line "ready" on its output or as a JSON report under the root, which is read once the child
 * has exited. Children that are looked up by name carry this process's pid in their file name, so
 * a lookup can insist on exactly one match.
 */
#include "common/base/process_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base/encoding.h"
#include "platform/files/fs.h"
#include "platform/files/winpath.h"
#include "platform/process/cmdline.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedRoot;
using testing_support::StartTestChild;
using testing_support::TestChildPath;

// Copies the test child to a Windows path of the emulated machine.
fs::path InstallChild(std::u16string_view win_path) {
  const auto host = platform::fs::ToHostPath(win_path);
  EXPECT_TRUE(host);
  fs::create_directories(host->parent_path());
  // Overwriting matters to the session test, which installs the same name twice under one root;
  // without the option the second copy would throw.
  fs::copy_file(TestChildPath(), *host, fs::copy_options::overwrite_existing);
  return *host;
}

// Exceptions are switched off in the parser, so text that is not JSON gives a discarded value
// instead of a throw. Call it after the child has exited, or the report may not be complete.
nlohmann::json ReadReport(const ScopedRoot& root) {
  return nlohmann::json::parse(testing_support::ReadHostFile(root.path() / "test_child_report.json"), nullptr, false);
}

// A name no other test's process has.
std::string UniqueExeName() { return "NuvarelProbe" + std::to_string(::getpid()) + ".exe"; }

TEST(ProcessByNameTest, FindsAProcessByItsExecutableNameInAnyCase) {
  ScopedRoot root;
  const std::string name = UniqueExeName();
  const fs::path copy = root.path() / name;
  fs::copy_file(TestChildPath(), copy);
  auto child = StartTestChild({"wait"}, copy);
  ASSERT_TRUE(child);
  // The printed line proves that the child's own program is running, so the lookups below do not
  // race its start.
  ASSERT_EQ(child->ReadLine(), "ready");

  std::string lower = name, upper = name;
  // The cast to unsigned char is needed because tolower and toupper are undefined for a negative
  // char.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& query : {name, lower, upper}) {
    EXPECT_EQ(GetProcessIdByName(Utf8ToWide(query)), child->process.pid()) << query;
    const auto handles = OpenProcessesByName(Utf8ToWide(query));
    // An assertion that stops the test, because the next line reads handles[0].
    ASSERT_EQ(handles.size(), 1u) << query;
    EXPECT_EQ(handles[0].pid(), child->process.pid());
  }
  // No match is pid 0 or an empty list. An empty name matches nothing rather than everything.
  EXPECT_EQ(GetProcessIdByName(u"NoSuchProcess-Nuvarel.exe"), 0u);
  EXPECT_TRUE(OpenProcessesByName(u"").empty());
  EXPECT_EQ(GetProcessIdByName(u""), 0u);
  // A path is not a name.
  EXPECT_EQ(GetProcessIdByName(Utf8ToWide(copy.string())), 0u);
}

TEST(ProcessCommandLineTest, TrueOnlyWhenArgumentsFollowTheProgram) {
  struct Case {
    std::string argv0;
    std::vector<std::string> args;
    bool ok;
    std::u16string line;
  };
  // Longer than the result can hold: "prog wait " takes 10 units and 250 of the 300 x's follow, so
  // the expected line stops at 260.
  const std::string long_arg(300, 'x');
  const Case cases[] = {
      {"prog", {}, false, u""},
      {"C:\\Program Files\\a b\\x.exe", {}, false, u""},
      {"C:\\Program Files\\a b\\x.exe", {"wait"}, true, u"\"C:\\Program Files\\a b\\x.exe\" wait"},
      {"prog", {"wait", "x y"}, true, u"prog wait \"x y\""},
      {"prog", {"wait", long_arg}, true, u"prog wait " + std::u16string(250, u'x')},
  };
  for (const auto& c : cases) {
    // The file that runs is the same in each case and only argv[0] changes, so the expected line
    // shows that the text is built from argv[0] and not from the path of the executable.
    auto child = StartTestChild(c.args, TestChildPath(), c.argv0);
    ASSERT_TRUE(child);
    ASSERT_EQ(child->ReadLine(), "ready");
    // A marker that must survive a false result: without arguments the function may not touch the
    // caller's string.
    std::u16string line = u"untouched";
    EXPECT_EQ(GetProcessCommandLine(child->process, &line), c.ok) << c.argv0;
    EXPECT_EQ(line, c.ok ? c.line : u"untouched") << c.argv0;
  }
}

TEST(ModuleNameTest, StemAndFolderOfTheRunningProgram) {
  struct Case {
    std::u16string path;
    std::u16string stem;
  };
  // The stem runs from the last separator of either kind to the last dot after it.
  // "Setup.beta.exe" loses only ".exe", ".hidden" has its only dot in front and leaves nothing,
  // and the dot in "dir.d" belongs to a folder and does not count.
  const Case cases[] = {
      {u"C:\\Downloads\\Setup.beta.exe", u"Setup.beta"},
      {u"Z:\\opt\\bin/NuvarelInstaller.exe", u"NuvarelInstaller"},
      {u"/usr/bin/noext", u"noext"},
      {u"C:\\x\\.hidden", u""},
      {u"C:\\dir.d\\file", u"file"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExeStemOf(c.path), c.stem);

  char exe[4096];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const fs::path self(std::string(exe, static_cast<size_t>(n)));
  EXPECT_EQ(GetExeStem(), Utf8ToWide(self.stem().string()));
  const auto dir = GetModuleDirectory();
  // The directory is a Windows path, so it is mapped back to the host before the comparison. It
  // carries no trailing backslash, and callers have to add one before a file name.
  EXPECT_EQ(platform::fs::ToHostPath(dir), self.parent_path());
  EXPECT_NE(dir.back(), u'\\');
}

TEST(ProcessCpuUsageTest, FirstSampleIsTheBaselineAndCloseSamplesAreNotTaken) {
  auto child = StartTestChild({"spin"});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->ReadLine(), "ready");
  ProcessCpuUsage usage(child->process.pid());
  // One reading has nothing to be compared with, so the answer is -1, but it does record the tick
  // that later samples are measured from.
  EXPECT_EQ(usage.Sample(), -1);
  const uint64_t baseline_tick = usage.last_sample_tick;
  EXPECT_NE(baseline_tick, 0u);
  EXPECT_EQ(usage.Sample(), -1);  // within 250 ms: the last answer, no new sample
  EXPECT_EQ(usage.last_sample_tick, baseline_tick);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int16_t percent = -1;
  // Polls every 20 ms although samples closer than 250 ms repeat the last answer, here -1; the
  // first real figure can thus come after about 13 rounds. The deadline keeps a sampler that never
  // answers from hanging the test.
  while (percent < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    percent = usage.Sample();
  }
  // Also catches the deadline running out, since percent is then still -1.
  EXPECT_GE(percent, 0);
  EXPECT_LE(percent, 100);

  // This pid is far above the largest that Linux hands out (4194304), so no such process exists.
  // The failed reading must leave the tick at 0, or a later sample would take it for a baseline.
  ProcessCpuUsage gone(0x7FFFFFF0u);
  EXPECT_EQ(gone.Sample(), -1);
  EXPECT_EQ(gone.last_sample_tick, 0u);
}

TEST(ShellExecuteTest, StartsAProgramWithItsParametersAndWaits) {
  ScopedRoot root;
  const std::u16string program = u"C:\\Program Files\\Corvane\\Test Child\\NuvarelTestChild.exe";
  InstallChild(program);
  ASSERT_TRUE(platform::fs::CreateDirectories(u"C:\\Work Dir"));

  uint32_t code = 0;
  // Starts as true so that the check for false proves the call wrote it.
  bool running = true;
  // The parameters follow the Windows quoting rules: in c\\"d" the two backslashes before a quote
  // become one and the quote only delimits, which gives the argument c\d. The child finds its
  // program's Windows path in argv[0], but its working directory is the host folder.
  EXPECT_EQ(ShellExecuteAndWait(program, u"report \"a b\" c\\\\\"d\"", &code, true, u"C:\\Work Dir", false,
                                kWaitInfinite, &running),
            0u);
  EXPECT_EQ(code, 42u);
  EXPECT_FALSE(running);
  const auto report = ReadReport(root);
  EXPECT_EQ(report["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{base::WideToUtf8(program), "report", "a b", "c\\d"}));
  EXPECT_EQ(report["cwd"], (root.drive_c() / "Work Dir").string());

  // An empty directory is accepted, and a finite wait that is long enough reports the child's own
  // exit code just as the infinite one does.
  EXPECT_EQ(ShellExecuteAndWait(program, u"exit 3", &code, true, u"", true, 60000, &running), 0u);
  EXPECT_EQ(code, 3u);
  EXPECT_FALSE(running);
}

TEST(ShellExecuteTest, TellsAChildStillRunningAtTheTimeoutFromOneThatExited) {
  ScopedRoot root;
  const std::u16string program = u"C:\\Tools\\" + Utf8ToWide(UniqueExeName());
  InstallChild(program);
  uint32_t code = 0;
  bool running = false;
  // The start succeeded, so the result is 0 even though the 100 ms ran out; only the exit code and
  // the running flag tell the two outcomes apart.
  EXPECT_EQ(ShellExecuteAndWait(program, u"wait", &code, true, u"", false, 100, &running), 0u);
  EXPECT_EQ(code, kStillActive);
  EXPECT_TRUE(running);
  // The call gives back no handle, so the child is found again by its unique name in order to end
  // it.
  auto handles = OpenProcessesByName(platform::winpath::FileName(program));
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_TRUE(handles[0].Kill());
  EXPECT_EQ(handles[0].Wait(std::chrono::seconds(60)), platform::process::WaitResult::kExited);
}

// A program that is not waited for leaves the caller's session and group,
// so a stop sent to them (Ctrl-C on the terminal) does not end it; one that
// is waited for stays in them and is stopped with its caller.
TEST(ShellExecuteTest, AProgramNotWaitedForRunsInASessionOfItsOwn) {
  ScopedRoot root;
  // Both passes use the same program name and the same root, so each must be rid of its child
  // before the next begins.
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "waited for" : "not waited for");
    const std::u16string program = u"C:\\Tools\\" + Utf8ToWide(UniqueExeName());
    InstallChild(program);
    bool running = false;
    // Waited for: the wait runs out while the child waits to be killed.
    EXPECT_EQ(ShellExecuteAndWait(program, u"wait", nullptr, wait, u"", true, 100, &running), 0u);
    auto handles = OpenProcessesByName(platform::winpath::FileName(program));
    ASSERT_EQ(handles.size(), 1u);
    const auto pid = static_cast<pid_t>(handles[0].pid());
    // A process that starts a session leads it, so its session id and group id both equal its own
    // pid. A child that stayed behind shows the ids of this test process.
    EXPECT_EQ(::getsid(pid), wait ? ::getsid(0) : pid);
    EXPECT_EQ(::getpgid(pid), wait ? ::getpgrp() : pid);
    EXPECT_TRUE(handles[0].Kill());
    // Killing is not enough: the next pass writes over this file, which Linux refuses while the
    // program still runs, and it expects to find a single process of that name.
    EXPECT_EQ(handles[0].Wait(std::chrono::seconds(60)), platform::process::WaitResult::kExited);
  }
}

TEST(ShellExecuteTest, NoWaitLeavesTheExitCodeAloneAndFailuresAreCodes) {
  ScopedRoot root;
  const std::u16string program = u"C:\\Tools\\NuvarelTestChild.exe";
  InstallChild(program);
  // A marker value: neither a start without a wait nor a failed start may overwrite it, as the
  // last check of the test confirms.
  uint32_t code = 12345;
  bool running = false;
  EXPECT_EQ(ShellExecuteAndWait(program, u"exit 0", &code, false, u"", true, 5000, &running), 0u);
  EXPECT_EQ(code, 12345u);
  EXPECT_FALSE(running);

  // An empty name, a missing file and a bare file name all give 2, the last even though a program
  // of that name is installed in C:\Tools.
  EXPECT_EQ(ShellExecuteAndWait(u"", u"", &code, true, u"", true, 5000), 2u);
  EXPECT_EQ(ShellExecuteAndWait(u"C:\\Tools\\missing.exe", u"", &code, true, u"", true, 5000), 2u);
  // Never looked up in a search path.
  EXPECT_EQ(ShellExecuteAndWait(u"NuvarelTestChild.exe", u"", &code, true, u"", true, 5000), 2u);
  EXPECT_EQ(code, 12345u);
}

// A program file that cannot run is a failed start, never a document for
// the desktop opener; a document still goes to the opener.
TEST(ShellExecuteTest, AProgramThatCannotRunIsAFailure) {
  // Run as root, the opener starts for the login user: root itself here,
  // as in root's own session.
  ::setenv("SUDO_UID", std::to_string(::geteuid()).c_str(), 1);
  // The result separates the reasons for a failed start: 5 when the execute bit is missing,
  // whatever the case of the extension, and 193 when the bit is set but the content is no program.
  // Only the document gives 0.
  const struct {
    const char* name;
    const char16_t* file;
    const char* content;
    fs::perms mode;
    uint32_t result;
    bool opened;
  } cases[] = {
      {"program without the execute bit", u"C:\\Tools\\Client.exe", "#!/bin/sh\n", fs::perms(0644), 5, false},
      {"upper-case extension", u"C:\\Tools\\CLIENT.EXE", "#!/bin/sh\n", fs::perms(0600), 5, false},
      {"executable that is no program", u"C:\\Tools\\Broken.exe", "\x7f\x45garbage", fs::perms(0755), 193, false},
      {"document", u"C:\\Tools\\readme.txt", "text", fs::perms(0644), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so a report left by one case cannot be taken for the result of
    // another.
    ScopedRoot root;
    // The test child stands in as the opener, so the report file exists exactly when the opener
    // was run.
    root.WriteMachineJson({{"shell_open", TestChildPath().string()}});
    const fs::path host = *platform::fs::ToHostPath(c.file);
    fs::create_directories(host.parent_path());
    testing_support::WriteHostFile(host, c.content);
    fs::permissions(host, c.mode);
    uint32_t code = 12345;
    // The wait has no limit, so an opener that was started has finished before the report is
    // looked for.
    EXPECT_EQ(ShellExecuteAndWait(c.file, u"", &code, true, u"", true, kWaitInfinite), c.result);
    EXPECT_EQ(fs::exists(root.path() / "test_child_report.json"), c.opened);
  }
}

TEST(ShellExecuteTest, OpensAUrlThroughTheDesktopOpener) {
  // Run as root, the opener starts for the login user: root itself here,
  // as in root's own session.
  ::setenv("SUDO_UID", std::to_string(::geteuid()).c_str(), 1);
  ScopedRoot root;
  root.WriteMachineJson({{"shell_open", TestChildPath().string()}});
  // The space, the question mark and the ampersand must reach the opener unchanged inside one
  // argument: nothing is split, encoded or passed through a shell.
  const std::u16string url = u"https://example.invalid/feedback?a=1&b=x y";
  uint32_t code = 0;
  EXPECT_EQ(ShellExecuteAndWait(url, u"", &code, true, u"", true, kWaitInfinite), 0u);
  const auto report = ReadReport(root);
  EXPECT_EQ(report["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{TestChildPath().string(), WideToUtf8(url)}));
}

TEST(StartProcessTest, ArgumentsRoundTripAndTheEnvironmentIsClean) {
  ScopedRoot root;
  const std::u16string program = u"C:\\Program Files\\Corvane\\Nuvarel\\NuvarelTestChild.exe";
  InstallChild(program);
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("OTHER_TEST_SECRET", "do-not-pass", 1);
  // A run with a deployment override hands it to the programs it starts.
  ::setenv("NUVAREL_DEPLOYMENT", "/tmp/deployment.json", 1);
  // Arguments that are easily damaged on the way through one command line. The folder with spaces
  // needs quotes, and its final backslash would escape the closing quote unless it were doubled;
  // the empty argument vanishes unless it is written as a pair of quotes.
  const std::vector<std::vector<std::u16string>> cases = {
      {u"report", u"--channel", u"12"},
      {u"report", u"C:\\Program Files\\x y\\", u"say \"hi\"", u""},
      {u"report", u"a\\\\b", u"\\\"", u"tab\there", u"\u4e2d\u6587 \u8def\u5f84"},
  };
  for (const auto& args : cases) {
    // The joined line holds the arguments only; StartProcess puts the program in front, as argv[0]
    // in the report shows.
    auto child = StartProcess(program, platform::cmdline::JoinCommandLine(args));
    ASSERT_TRUE(child);
    uint32_t code = 0;
    ASSERT_EQ(child->Wait(std::chrono::seconds(60), &code), platform::process::WaitResult::kExited);
    EXPECT_EQ(code, 42u);
    const auto report = ReadReport(root);
    std::vector<std::string> expected{WideToUtf8(program)};
    for (const auto& a : args) expected.push_back(WideToUtf8(a));
    EXPECT_EQ(report["argv"].get<std::vector<std::string>>(), expected);
    const auto env = report["env"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(env.begin(), env.end(), "NUVAREL_DEPLOYMENT=/tmp/deployment.json"), env.end());
    for (const auto& line : env) {
      // rfind with position 0 looks only at the start of the line, so a result of 0 means that the
      // variable was passed on.
      EXPECT_NE(line.rfind("https_proxy=", 0), 0u) << line;
      EXPECT_NE(line.rfind("OTHER_TEST_SECRET=", 0), 0u) << line;
    }
  }
  // Both failures give an empty result. The bare name fails although a program of that name is
  // installed under this root.
  EXPECT_FALSE(StartProcess(u"C:\\Program Files\\missing.exe", u"x"));
  EXPECT_FALSE(StartProcess(u"NuvarelTestChild.exe", u"x"));
}

TEST(RegisterDllTest, RunsTheSystemHelperByItsPathWithTheDllAsOneArgument) {
  ScopedRoot root;
  const std::u16string dll = u"C:\\Program Files\\Corvane\\Nuvarel\\shell ext.dll";
  // All bits set means that the helper could not be started; otherwise the result is the helper's
  // own exit code, such as the 42 below.
  EXPECT_EQ(RegisterDllSilently(dll), 0xFFFFFFFFu);  // no helper on this machine

  // A program of that name on the search path is never run.
  const fs::path decoy_dir = root.path() / "decoy";
  fs::create_directories(decoy_dir);
  // The decoy would answer 42 if it were run, so the unchanged failure code shows that PATH was
  // not searched.
  fs::copy_file(TestChildPath(), decoy_dir / "regsvr32");
  ::setenv("PATH", decoy_dir.c_str(), 1);
  EXPECT_EQ(RegisterDllSilently(dll), 0xFFFFFFFFu);

  InstallChild(kRegistrationHelperPath);
  EXPECT_EQ(RegisterDllSilently(dll), 42u);
  const auto report = ReadReport(root);
  EXPECT_EQ(report["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{WideToUtf8(kRegistrationHelperPath), "/s", WideToUtf8(dll)}));
  // Only the DLL path contains spaces, so only it is quoted; the helper sees it as a single
  // argument.
  EXPECT_EQ(report["command_line"],
            "C:\\Windows\\System32\\regsvr32.exe /s \"C:\\Program Files\\Corvane\\Nuvarel\\shell ext.dll\"");
}

}  // namespace
}  // namespace base
