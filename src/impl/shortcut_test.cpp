/*
 * Checks the desktop and start-menu links by having them written into a scoped root and reading
 * back what then stands on disk. The fixture sets up the environment that keys the registry
 * values, and its helpers turn emulated Windows paths into host paths, so a test can plant files
 * directly and inspect the results. ExpectLauncherLink is the shared check of a finished link:
 * target, arguments and file format. The later tests map the link folders to a user's home through
 * machine.json, and the last one, which needs root, replaces /etc/passwd by a bind mount to act
 * for another user.
 */
#include "src/impl/shortcut.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/registry.h"
#include "common/env/mark_flag.h"
#include "common/env/multi_inst.h"
#include "common/env/product_values.h"
#include "platform/desktop/shell.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/process/cmdline.h"
#include "src/impl/registration.h"
#include "testing/desktop_file_validate.h"
#include "testing/private_mounts.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"

namespace {

namespace stdfs = std::filesystem;
namespace folders = platform::special_folders;
using testing_support::ReadHostFile;
using testing_support::WriteHostFile;

using testing_support::kLauncher;
constexpr char16_t kDefaultTitle[] = u"岚舟拾贝匣-畅玩手机软件游戏";
constexpr char16_t kBoxTitle[] = u"拾贝匣：小游戏盒子";

// The splitter takes the first word for the program, so a dummy "p" goes in front and is dropped
// again: --from "2" comes back as {--from, 2}.
std::vector<std::u16string> ArgsOf(std::u16string_view arguments) {
  auto args = platform::cmdline::SplitWindowsCommandLine(u"p " + std::u16string(arguments));
  args.erase(args.begin());
  return args;
}

// The scoped root is a member, so it stands before SetUp runs. SetUp initialises the MultiInst
// singleton whose GetEnvKey both SaveLastLnk and the LastLnk helper build their key from.
class Shortcut : public ::testing::Test {
 protected:
  void SetUp() override { MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe"); }

  static std::u16string Desktop() { return *folders::FolderPath(folders::kCsidlDesktop); }
  // The optional is dereferenced unchecked, and FolderPath gives no value once this folder is
  // gone, so call this only while the folder stands.
  static std::u16string StartMenu() { return *folders::FolderPath(folders::kCsidlCommonPrograms); }
  static std::u16string LinkIn(std::u16string_view folder, std::u16string_view title) {
    return std::u16string(folder) + u"\\" + std::u16string(title) + u".desktop";
  }
  static stdfs::path Host(std::u16string_view path) { return *platform::fs::ToHostPath(path); }
  static std::u16string LastLnk() {
    return base::RegReadString(HKEY_CURRENT_USER, MultiInst::GetInstance().GetEnvKey() + u"\\Values", u"LastLnk",
                               u"<none>");
  }
  // The link starts the launcher with these arguments and passes the
  // desktop's validator.
  static void ExpectLauncherLink(std::u16string_view path, const std::vector<std::u16string>& args) {
    SCOPED_TRACE(stdfs::path(std::u16string(path)));
    const auto link = platform::shell::LoadLink(path);
    // A failed assertion leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->target, kLauncher);
    // The arguments are compared after splitting, so the quoting may vary, but their order counts.
    EXPECT_EQ(ArgsOf(link->arguments), args);
    EXPECT_EQ(testing_support::DesktopFileProblems(Host(path)), "");
  }

  testing_support::ScopedRoot root_;
};

// In name order, although CreateShortcutLink lists launch-proc-name before from.
const std::vector<std::u16string> kDesktopArgs = {u"--from", u"2", u"--launch-proc-name", u"NuvarelStore.exe"};
const std::vector<std::u16string> kStartMenuArgs = {u"--from", u"4", u"--launch-proc-name", u"NuvarelStore.exe"};

TEST_F(Shortcut, TitlesByClientType) {
  struct Case {
    int32_t client_type;  // -1: none registered
    std::u16string desktop_title;
  };
  // Type 4 is the only key in the title map. Type 0 and no type at all both fall back to the
  // default title.
  for (const auto& c : {Case{-1, kDefaultTitle}, Case{0, kDefaultTitle}, Case{4, kBoxTitle}}) {
    SCOPED_TRACE(c.client_type);
    // A fresh root for each case: in a shared one, the box title of type 4 would land beside the
    // default link of the cases before it, and the desktop would hold two entries where one is
    // expected.
    testing_support::ScopedRoot root;
    if (c.client_type != -1) {
      ASSERT_TRUE(SetClientType(c.client_type));
    }
    EXPECT_EQ(GetShortcutTitle(), c.desktop_title);

    CreateDesktopLink();
    ExpectLauncherLink(LinkIn(Desktop(), c.desktop_title), kDesktopArgs);
    EXPECT_EQ(LastLnk(), c.desktop_title);
    EXPECT_TRUE(MarkFlag(kDesktopLinkMark).Get());

    // The start menu keeps the default title and leaves "LastLnk" alone.
    ASSERT_TRUE(base::RegWriteString(HKEY_CURRENT_USER, MultiInst::GetInstance().GetEnvKey() + u"\\Values", u"LastLnk",
                                     u"before"));
    EXPECT_TRUE(CreateStartMenuLink());
    ExpectLauncherLink(LinkIn(StartMenu(), kDefaultTitle), kStartMenuArgs);
    EXPECT_EQ(LastLnk(), u"before");
    // A single entry also shows that no variant name was used and no temporary sibling was left
    // behind.
    EXPECT_EQ(platform::fs::ListDirectory(Desktop()).size(), 1u);
    EXPECT_EQ(platform::fs::ListDirectory(StartMenu()).size(), 1u);
  }
}

TEST_F(Shortcut, OurOwnLinkIsReplacedInPlace) {
  const std::u16string path = LinkIn(Desktop(), kDefaultTitle);
  // The old link has the launcher as its target, so IsOwnShortcut accepts it; its --from "1" must
  // have become "2" afterwards.
  ASSERT_TRUE(platform::shell::SaveLink(path, {kLauncher, u"--from \"1\"", u"", u""}));
  CreateDesktopLink();
  ExpectLauncherLink(path, kDesktopArgs);
  EXPECT_EQ(platform::fs::ListDirectory(Desktop()),
            std::vector<std::u16string>{std::u16string(kDefaultTitle) + u".desktop"});
}

// Whatever stands at the link's name and is not ours stays as it is; the
// link goes beside it, replacing an earlier link of the variant name.
TEST_F(Shortcut, ALinkNotOursIsNeverOverwritten) {
  struct Case {
    const char* name;
    // Puts the foreign entry at the link's host path; scratch is a place outside the desktop, for
    // a file the entry may point to.
    void (*make)(const stdfs::path& at, const stdfs::path& scratch);
  };
  const Case cases[] = {
      {"another program's link",
       [](const stdfs::path& at, const stdfs::path&) {
         // Readable as a link, but its target lacks "Nuvarel", which is what makes it foreign.
         WriteHostFile(at, "[Desktop Entry]\nType=Application\nName=Other\nExec=\"/opt/Other Games/run\" --x\n");
       }},
      {"a file that is no link",
       [](const stdfs::path& at, const stdfs::path&) { WriteHostFile(at, std::string("\x00\x01garbage", 9)); }},
      {"a symbolic link to a link of ours",
       [](const stdfs::path& at, const stdfs::path& scratch) {
         // The file behind the symbolic link would pass as ours by its target. Only the symbolic
         // link in front of it makes the entry foreign, so a check that followed it would wrongly
         // replace it.
         const auto ours = scratch / "ours.desktop";
         WriteHostFile(ours, "[Desktop Entry]\nType=Application\nName=N\nExec=/x/Nuvarel/NuvarelLauncher.exe\n");
         stdfs::create_symlink(ours, at);
       }},
      {"a folder", [](const stdfs::path& at, const stdfs::path&) { stdfs::create_directory(at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedRoot root;
    const std::u16string path = LinkIn(Desktop(), kDefaultTitle);
    const std::u16string variant = LinkIn(Desktop(), std::u16string(kDefaultTitle) + u"-手机版");
    c.make(Host(path), root.path());
    // symlink_status does not follow a link, so a symbolic link replaced by a regular file shows
    // up as a changed type.
    const auto before = stdfs::symlink_status(Host(path)).type();
    const std::string bytes = stdfs::is_regular_file(stdfs::symlink_status(Host(path))) ? ReadHostFile(Host(path)) : "";
    // Not a link at all, yet it gets replaced: ownership is checked for the plain name only, not
    // for the variant name.
    WriteHostFile(Host(variant), "an earlier variant");

    CreateDesktopLink();
    EXPECT_EQ(stdfs::symlink_status(Host(path)).type(), before);
    if (before == stdfs::file_type::regular) {
      EXPECT_EQ(ReadHostFile(Host(path)), bytes);
    }
    ExpectLauncherLink(variant, kDesktopArgs);
    EXPECT_TRUE(MarkFlag(kDesktopLinkMark).Get());
  }
}

TEST_F(Shortcut, TheWriterNamesTheFileItWrote) {
  ShortcutInfo info{kLauncher, u"App.desktop", u"--from \"2\"", u"", u""};
  ASSERT_TRUE(CreateStartMenuShortcut(info));
  EXPECT_EQ(info.link, StartMenu() + u"\\App.desktop");
  // This target has no "Nuvarel" in it, so once written the file no longer counts as ours, which
  // sets up the third write.
  ShortcutInfo again{u"C:\\Other\\Tool.exe", u"App.desktop", u"", u"", u""};
  // The first link is ours (its target is the launcher): replaced in place.
  ASSERT_TRUE(CreateStartMenuShortcut(again));
  EXPECT_EQ(again.link, StartMenu() + u"\\App.desktop");
  // Each write needs a new ShortcutInfo, because the writer turns link from a bare file name into
  // a full path. Here App.desktop is foreign by now, so the name becomes stem "App", the suffix,
  // then ".desktop".
  ShortcutInfo third{kLauncher, u"App.desktop", u"", u"", u""};
  ASSERT_TRUE(CreateStartMenuShortcut(third));
  EXPECT_EQ(third.link, StartMenu() + u"\\App-手机版.desktop");
  for (const auto* written : {&again, &third}) {
    EXPECT_EQ(testing_support::DesktopFileProblems(Host(written->link)), "");
  }
}

TEST_F(Shortcut, LastLnkIsKeptEvenWhenTheLinkFails) {
  // Type 4 gives the box title, so the LastLnk check below cannot be met by the default title.
  ASSERT_TRUE(SetClientType(4));
  // A file where the desktop folder should be: it can be neither found nor
  // created.
  const stdfs::path desktop = Host(Desktop());
  stdfs::remove(desktop);
  WriteHostFile(desktop, "not a folder");
  CreateDesktopLink();
  // The title is saved before the writer runs, so it stays although no link was made; the
  // once-flag is set only after a successful write.
  EXPECT_EQ(LastLnk(), kBoxTitle);
  EXPECT_FALSE(MarkFlag(kDesktopLinkMark).Get());
  EXPECT_FALSE(CreateShortcutLink(CreateDesktopShortcut));

  // The start menu's folder is not created when missing.
  stdfs::remove_all(Host(StartMenu()));
  // The start-menu writer asks for its folder without the create flag that the desktop writer
  // passes.
  EXPECT_FALSE(folders::FolderPath(folders::kCsidlCommonPrograms).has_value());
  EXPECT_FALSE(CreateStartMenuLink());
}

TEST_F(Shortcut, LinksGoToTheUsersDesktopWhenTheMachineMapsIt) {
  const stdfs::path home = root_.path() / "home";
  stdfs::create_directories(home / ".local/share/applications");
  setenv("HOME", home.c_str(), 1);
  // Set XDG variables would take precedence over the folders derived from HOME.
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  root_.WriteMachineJson({{"xdg_link_folders", true}});

  // The test made no Desktop folder in this home, so the link found there below also shows that
  // the run created it.
  CreateDesktopLink();
  EXPECT_TRUE(CreateStartMenuLink());
  const std::string name = stdfs::path(std::u16string(kDefaultTitle) + u".desktop").string();
  ExpectLauncherLink(platform::fs::ToWindowsPath(home / "Desktop" / name), kDesktopArgs);
  ExpectLauncherLink(platform::fs::ToWindowsPath(home / ".local/share/applications" / name), kStartMenuArgs);
  // The launcher stays in the emulated drive: the link runs its host path.
  EXPECT_NE(ReadHostFile(home / "Desktop" / name).find("Exec=\"" + (root_.drive_c() / "Program Files").string()),
            std::string::npos);
}

// A fresh account has no applications folder yet: with the user's own link
// folders asked for, the run makes it and writes its menu link there.
TEST_F(Shortcut, AFreshAccountGetsItsApplicationsFolder) {
  const stdfs::path home = root_.path() / "home";
  stdfs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  root_.WriteMachineJson({{"xdg_link_folders", true}});

  EXPECT_TRUE(CreateStartMenuLink());
  const std::string name = stdfs::path(std::u16string(kDefaultTitle) + u".desktop").string();
  ExpectLauncherLink(platform::fs::ToWindowsPath(home / ".local/share/applications" / name), kStartMenuArgs);
}

// A folder below /tmp for a test, given to `owner` with mode 0755 (a
// ScopedRoot is root's alone, where another user reaches nothing).
class HostFolder {
 public:
  // A constructor cannot return a failure, so an empty path() reports one; the test must check it
  // before use.
  explicit HostFolder(uid_t owner) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char name[] = "/tmp/shortcut_XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    path_ = name;
    if (::chown(name, owner, owner) != 0 || ::chmod(name, 0755) != 0) path_.clear();
  }
  ~HostFolder() {
    std::error_code ec;
    if (!path_.empty()) stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// /etc/passwd with the home of `uid` replaced.
std::string PasswdWithHome(uid_t uid, const stdfs::path& home) {
  std::ifstream in("/etc/passwd");
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    // In a passwd line, field 2 is the uid and field 5 the home: in
    // nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin only /nonexistent is replaced.
    // Shorter lines pass without a replacement.
    if (fields.size() >= 7 && fields[2] == std::to_string(uid)) fields[5] = home.string();
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) joined += (i ? ":" : "") + fields[i];
    out += joined + "\n";
  }
  return out;
}

// A run as root through sudo, with the login user's link folders asked for,
// writes the links as the user: where the user's desktop is a link to a
// folder only root may write, or where the user's user-dirs.dirs names such
// a folder outside the home, nothing is made or written there; the user's
// own desktop and applications folder get links of the user's.
TEST_F(Shortcut, ASudoRunWritesTheUsersLinksOnlyWhereTheUserMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::ifstream loginuid("/proc/self/loginuid");
  std::string fixed;
  // 4294967295 is uid -1 as an unsigned number, which Linux shows while no login uid is set. Only
  // then can SUDO_UID below decide who the login user is; a missing or empty file lets the test go
  // on too.
  if (loginuid && std::getline(loginuid, fixed) && !fixed.empty() && fixed != "4294967295") {
    GTEST_SKIP() << "the login uid of this process is fixed";
  }
  constexpr uid_t kUser = 65534;  // nobody
  HostFolder home(kUser);
  HostFolder system(0);  // only root may write it
  ASSERT_FALSE(home.path().empty() || system.path().empty());
  WriteHostFile(root_.path() / "passwd", PasswdWithHome(kUser, home.path()));
  ASSERT_TRUE(testing_support::PrivateMounts());
  // Must follow PrivateMounts: in a shared mount table the bind would cover the machine's own
  // /etc/passwd.
  ASSERT_EQ(::mount((root_.path() / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
  setenv("SUDO_UID", std::to_string(kUser).c_str(), 1);
  root_.WriteMachineJson({{"xdg_link_folders", true}});
  const std::string name = stdfs::path(std::u16string(kDefaultTitle) + u".desktop").string();

  struct Case {
    const char* name;
    void (*make)(const stdfs::path& home, const stdfs::path& system);
    bool written;  // on the user's desktop, as the user's
  };
  const Case cases[] = {
      {"the user's desktop a link to a folder only root may write",
       [](const stdfs::path& home, const stdfs::path& system) {
         stdfs::create_directory_symlink(system, home / "Desktop");
         // lchown changes the symbolic link itself. chown would follow it and give the root-only
         // folder to the user, who could then rightly write there.
         ASSERT_EQ(::lchown((home / "Desktop").c_str(), kUser, kUser), 0);
       },
       false},
      {"user-dirs.dirs naming a folder outside the home",
       [](const stdfs::path& home, const stdfs::path& system) {
         // The folder "desk" does not exist, so creating it would already break the rule, even
         // with no link written into it.
         WriteHostFile(home / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + (system / "desk").string() + "\"\n");
         for (const auto& p : {home / ".config", home / ".config/user-dirs.dirs"}) {
           ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0);
         }
       },
       false},
      {"the user's own desktop", [](const stdfs::path&, const stdfs::path&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a symbolic link without following it, so the system folder stays
    // untouched between cases.
    for (const auto& item : stdfs::directory_iterator(home.path())) stdfs::remove_all(item.path());
    c.make(home.path(), system.path());

    EXPECT_EQ(CreateShortcutLink(CreateDesktopShortcut), c.written);
    // Expected in every case: a refused desktop must not keep the menu link from being written.
    EXPECT_TRUE(CreateStartMenuLink());
    EXPECT_TRUE(stdfs::is_empty(system.path())) << "made or written where the user led";
    for (const stdfs::path& link : {home.path() / "Desktop" / name, home.path() / ".local/share/applications" / name}) {
      // Where the desktop was refused there is no link to look at, but the applications link is
      // still checked.
      if (!c.written && link.parent_path().filename() == "Desktop") continue;
      SCOPED_TRACE(link);
      struct stat st {};
      ASSERT_EQ(::lstat(link.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kUser);
      // The folder's owner is checked as well: one made as root and only then filled as the user
      // would fail here.
      ASSERT_EQ(::lstat(link.parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kUser);
    }
  }
}

}  // namespace
