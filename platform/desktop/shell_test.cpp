/*
 * Runs links and association notices against real files. Each test sets up a ScopedRoot before it
 * uses a Windows path or the notice file, since both are resolved under the current root. The link
 * tests then create the desktop folder, because SaveLink fails when the folder is missing. Results
 * are also checked through the host path, so that SaveLink and LoadLink are not only measured
 * against each other.
 */
#include "platform/desktop/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/files/fs.h"
#include "platform/process/cmdline.h"
#include "testing/desktop_file_validate.h"
#include "testing/odd_files.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"

namespace platform::shell {
namespace {

namespace stdfs = std::filesystem;
using testing_support::ReadHostFile;
using testing_support::WriteHostFile;

using testing_support::kLauncher;
constexpr char16_t kDesktop[] = u"C:\\Users\\Public\\Desktop";

std::vector<std::u16string> ArgsOf(std::u16string_view arguments) {
  auto args = cmdline::SplitWindowsCommandLine(u"p " + std::u16string(arguments));
  args.erase(args.begin());
  return args;
}

TEST(ShellLinkTest, WrittenLinkStartsTheTargetWithItsArgumentsAndReadsBack) {
  testing_support::ScopedRoot root;
  ASSERT_TRUE(fs::CreateDirectories(kDesktop));
  const std::u16string path = std::u16string(kDesktop) + u"\\岚舟拾贝匣-畅玩手机软件游戏.desktop";
  Link link;
  link.target = kLauncher;
  link.arguments = u"--from \"2\" --launch-proc-name \"NuvarelStore.exe\" --dir \"C:\\a b\\\\\" ";
  link.description = u"Android apps";
  link.icon = u"C:\\Program Files\\Corvane\\Nuvarel\\Application\\apk.ico";
  ASSERT_TRUE(SaveLink(path, link));

  const stdfs::path host = *fs::ToHostPath(path);
  const std::string text = ReadHostFile(host);
  const std::string program =
      (root.drive_c() / "Program Files/Corvane/Nuvarel/Application/NuvarelLauncher.exe").string();
  EXPECT_NE(text.find("\nName=岚舟拾贝匣-畅玩手机软件游戏\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"" + program +
                      "\" --from 2 --launch-proc-name NuvarelStore.exe --dir \"C:\\\\\\\\a b\\\\\\\\\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("\nIcon=" + (root.drive_c() / "Program Files/Corvane/Nuvarel/Application/apk.ico").string() + "\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(testing_support::DesktopFileProblems(host), "");
  struct stat st {};
  ASSERT_EQ(stat(host.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  const auto back = LoadLink(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->target, kLauncher);
  EXPECT_EQ(ArgsOf(back->arguments), ArgsOf(link.arguments));
  EXPECT_EQ(back->description, link.description);
  EXPECT_EQ(back->icon, link.icon);
  // Only the link itself is left in the folder: the sibling was renamed.
  EXPECT_EQ(fs::ListDirectory(kDesktop), std::vector<std::u16string>{u"岚舟拾贝匣-畅玩手机软件游戏.desktop"});
}

TEST(ShellLinkTest, ASymbolicLinkAtThePathIsReplacedNeverFollowed) {
  testing_support::ScopedRoot root;
  ASSERT_TRUE(fs::CreateDirectories(kDesktop));
  const stdfs::path elsewhere = root.path() / "elsewhere.txt";
  WriteHostFile(elsewhere, "precious");
  const std::u16string path = std::u16string(kDesktop) + u"\\app.desktop";
  const stdfs::path host = *fs::ToHostPath(path);
  stdfs::create_symlink(elsewhere, host);

  EXPECT_FALSE(LoadLink(path).has_value());
  ASSERT_TRUE(SaveLink(path, Link{kLauncher, u"", u"", u""}));
  // A write that went through the symbolic link would have put the launcher's text into this file.
  EXPECT_EQ(ReadHostFile(elsewhere), "precious");
  EXPECT_FALSE(stdfs::is_symlink(host));
  EXPECT_EQ(LoadLink(path)->target, kLauncher);
  EXPECT_EQ(testing_support::DesktopFileProblems(host), "");
}

TEST(ShellLinkTest, WhatIsNoLinkReadsAsNone) {
  testing_support::ScopedRoot root;
  ASSERT_TRUE(fs::CreateDirectories(kDesktop));
  const std::u16string folder = kDesktop;
  const stdfs::path host = *fs::ToHostPath(folder);
  const std::string good = "[Desktop Entry]\nType=Application\nName=A\nExec=/bin/a\n";
  WriteHostFile(host / "good.desktop", good);
  // The link points at a valid launcher, so only its being a symbolic link can cause the refusal.
  stdfs::create_symlink(host / "good.desktop", host / "symlink.desktop");
  stdfs::create_directory(host / "folder.desktop");
  // Nobody writes to this FIFO, so a plain blocking open for reading would wait forever; the
  // non-blocking open lets LoadLink see what it is and refuse it.
  ASSERT_EQ(mkfifo((host / "fifo.desktop").c_str(), 0600), 0);
  WriteHostFile(host / "text.desktop", "hello");
  // The text is a launcher in all but its size: the comment alone is 70 * 1024 = 71680 bytes,
  // above the limit of 65536.
  WriteHostFile(host / "large.desktop", good + "Comment=" + std::string(70 * 1024, 'x') + "\n");

  // Shows that the folder and the launcher text are good, so the refusals below come from the
  // files themselves.
  EXPECT_TRUE(LoadLink(folder + u"\\good.desktop").has_value());
  for (const char16_t* name : {u"missing.desktop", u"symlink.desktop", u"folder.desktop", u"fifo.desktop",
                               u"text.desktop", u"large.desktop"}) {
    // The name is printed through a path because narrow streams do not print char16_t text.
    EXPECT_FALSE(LoadLink(folder + u"\\" + name).has_value()) << stdfs::path(std::u16string(name));
  }
}

TEST(ShellLinkTest, ForeignProgramsReadAsTheyStand) {
  testing_support::ScopedRoot root;
  ASSERT_TRUE(fs::CreateDirectories(kDesktop));
  const stdfs::path host = *fs::ToHostPath(kDesktop);
  WriteHostFile(host / "a.desktop", "[Desktop Entry]\nType=Application\nName=A\nExec=firefox %u\n");
  WriteHostFile(host / "b.desktop", "[Desktop Entry]\nType=Application\nName=B\nExec=/usr/bin/gimp\n");
  // Parse drops %u, and a program that does not start with '/' is kept as written and not turned
  // into a Windows path.
  EXPECT_EQ(LoadLink(std::u16string(kDesktop) + u"\\a.desktop")->target, u"firefox");
  EXPECT_EQ(LoadLink(std::u16string(kDesktop) + u"\\b.desktop")->target, u"Z:\\usr\\bin\\gimp");
}

TEST(ShellLinkTest, TargetsAndPlacesWithoutHostPathAreRefused) {
  testing_support::ScopedRoot root;
  ASSERT_TRUE(fs::CreateDirectories(kDesktop));
  const std::u16string path = std::u16string(kDesktop) + u"\\app.desktop";
  // Each call spoils one thing: a target without a folder, a drive without a host path, an icon
  // without a folder, a link path that is not absolute, and a folder that does not exist.
  EXPECT_FALSE(SaveLink(path, Link{u"NuvarelLauncher.exe", u"", u"", u""}));
  EXPECT_FALSE(SaveLink(path, Link{u"Q:\\NuvarelLauncher.exe", u"", u"", u""}));
  EXPECT_FALSE(SaveLink(path, Link{kLauncher, u"", u"", u"apk.ico"}));
  EXPECT_FALSE(SaveLink(u"app.desktop", Link{kLauncher, u"", u"", u""}));
  EXPECT_FALSE(SaveLink(u"C:\\Missing Folder\\app.desktop", Link{kLauncher, u"", u"", u""}));
  // The first three calls name a usable link path, so a file written before the target and icon
  // were checked would show up here.
  EXPECT_TRUE(fs::ListDirectory(kDesktop).empty());
}

TEST(ShellNoticeTest, AssociationNoticesAreCountedAcrossProcesses) {
  testing_support::ScopedRoot root;
  EXPECT_EQ(AssociationChangeCount(), 0u);
  NotifyAssociationChanged();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NotifyAssociationChanged();
    // Ends the child at once. Falling through would run the rest of the test in a second process,
    // along with the destructor of its ScopedRoot.
    _exit(0);
  }
  int status = 0;
  // The child's notice is certain to be in the file only once it has ended; the count is then one
  // from each process.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(AssociationChangeCount(), 2u);
}

// What stands at the notice file's path other than a regular file never holds
// the sender or the counter; the sender sets it aside and counts afresh.
TEST(ShellNoticeTest, AnOddNoticeFileHoldsNobodyAndIsSetAsideBySending) {
  using testing_support::Odd;
  for (const Odd kind : testing_support::kNoFileKinds) {
    SCOPED_TRACE(testing_support::Name(kind));
    testing_support::ScopedRoot root;
    const auto at = root.path() / "shell" / "association_changes";
    testing_support::Make(kind, at);
    // Counting comes before sending, while the odd file still stands there: it has to read as 0
    // without blocking.
    EXPECT_EQ(testing_support::WithoutHanging(at, [] { return AssociationChangeCount(); }), 0u);
    testing_support::WithoutHanging(at, [] {
      NotifyAssociationChanged();
      return 0;
    });
    EXPECT_EQ(AssociationChangeCount(), 1u);
    // symlink_status does not follow links, so a symbolic link left in place would fail here even
    // if it led to a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(at)));
  }
}

}  // namespace
}  // namespace platform::shell
