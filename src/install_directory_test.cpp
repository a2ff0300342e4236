#include "src/install_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/report/reporter.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/machine/root_dir.h"
#include "src/global_config.h"
#include "testing/posix_acl.h"
#include "testing/scoped_root.h"

namespace {

using nlohmann::json;
using testing_support::ScopedRoot;
namespace stdfs = std::filesystem;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string AppInfo(const std::string& ext_info) {
  return json{{"apps", json::array({json{{"ext_info", ext_info}}})}}.dump();
}

TEST(ReadDiskSpaceRequired, RepliesAndFailures) {
  struct Case {
    std::string text;
    uint64_t bytes;
  } cases[] = {
      {AppInfo(R"({"disk_space_required":1234})"), 1234},
      {AppInfo(R"({"disk_space_required":0})"), 0},
      {AppInfo(R"({"disk_space_required":5.9})"), 5},
      {R"({"apps":{"b":{"ext_info":"{\"disk_space_required\":9}"},"a":{"ext_info":"{\"disk_space_required\":7}"}}})",
       7},
      {AppInfo(R"({"disk_space_required":-1})"), kDefaultDiskSpaceRequired},
      {AppInfo(R"({"disk_space_required":"1234"})"), kDefaultDiskSpaceRequired},
      {AppInfo(R"({"other":1})"), kDefaultDiskSpaceRequired},
      {AppInfo("not json"), kDefaultDiskSpaceRequired},
      {R"({"apps":[{"ext_info":{"disk_space_required":1}}]})", kDefaultDiskSpaceRequired},
      {R"({"apps":[]})", kDefaultDiskSpaceRequired},
      {R"({"apps":[1]})", kDefaultDiskSpaceRequired},
      {R"({"data":[]})", kDefaultDiskSpaceRequired},
      {"", kDefaultDiskSpaceRequired},
      {"[1,2", kDefaultDiskSpaceRequired},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadDiskSpaceRequired(c.text), c.bytes) << c.text;
}

TEST(NormalizeDirectory, Forms) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"D:/Games/../Games/./Nuvarel/", u"D:\\Games\\Nuvarel"},
      {u"D:\\Games\\\\Nuvarel\\\\", u"D:\\Games\\Nuvarel"},
      {u"D:", u"D:\\"},
      {u"D:\\", u"D:\\"},
      {u"D:/", u"D:\\"},
      {u"\\\\server\\share\\x\\", u"\\\\server\\share\\x"},
      {u"games/nuvarel/", u"games\\nuvarel"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeDirectory(c.in), c.out) << std::string(c.in.begin(), c.in.end());
  }
}

TEST(IsUsableDirectory, FormsExistingAndCreated) {
  ScopedRoot root;
  ASSERT_TRUE(platform::root::EnsureLayout());
  testing_support::WriteHostFile(root.drive_c() / "a_file", "x");
  stdfs::create_directory_symlink(root.drive_c() / "Program Files", root.drive_c() / "link_to_folder");
  stdfs::create_symlink(root.drive_c() / "a_file", root.drive_c() / "link_to_file");
  struct Case {
    std::u16string path;
    bool usable;
  } cases[] = {
      {u"", false},
      {u"C:", false},
      {u"C:relative", false},
      {u"games\\nuvarel", false},
      {u"\\rooted", false},
      {u"C:\\", true},
      {u"C:\\Program Files", true},
      {u"C:\\a_file", false},  // an existing file is no folder
      {u"C:\\a_file\\", false},
      {u"C:\\link_to_folder", ::geteuid() != 0},  // a run as root never takes a link as the folder
      {u"C:\\link_to_file", false},
      {u"C:/New Folder/Nuvarel", true},  // created with its parents
      {u"C:\\a_file\\below", false},     // cannot be created
      {u"Q:\\Games", false},             // no such drive
      {u"\\\\server\\share\\x", false},  // no network here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUsableDirectory(c.path), c.usable) << std::string(c.path.begin(), c.path.end());
  }
  EXPECT_TRUE(stdfs::is_directory(root.drive_c() / "New Folder" / "Nuvarel"));
}

// A run as root uses a folder only when no other user may change it or the
// way to it: not one anyone may write (sticky or not), not another user's
// (in a Public folder anyone may write, as on Windows), not one with an
// access list, not a link. Below root's own sticky folder it makes one of
// its own; below one anyone may write it makes nothing. The refusal names
// the entry and who may change it.
TEST(IsUsableDirectory, ARunAsRootUsesOnlyAFolderNoOtherUserMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "a run as root only";
  ScopedRoot root;
  ASSERT_TRUE(platform::root::EnsureLayout());
  const stdfs::path c = root.drive_c();
  const auto folder = [](const stdfs::path& at, unsigned mode, uid_t owner = 0) {
    stdfs::create_directories(at);
    stdfs::permissions(at, stdfs::perms(mode));
    EXPECT_EQ(::lchown(at.c_str(), owner, owner), 0);
  };
  folder(c / "Roots", 0755);
  folder(c / "Everyone", 0777);
  folder(c / "Sticky", 01777);
  folder(c / "Theirs", 0755, 65534);
  folder(c / "Users" / "Public", 0777);
  folder(c / "Users" / "Public" / "Downloads", 0755, 65534);
  folder(c / "Listed", 0755);
  ASSERT_TRUE(testing_support::SetAcl(c / "Listed", "system.posix_acl_access",
                                      testing_support::AclWith(testing_support::kAclUser, 65534, 7, 7)));
  stdfs::create_directory_symlink(c / "Roots", c / "LinkToRoots");
  struct Case {
    std::u16string path;
    const char* refused;  // a part of the reason; "" when usable
  } cases[] = {
      {u"C:\\Roots", ""},
      {u"C:\\Sticky\\Made", ""},
      {u"C:\\Everyone", "everyone may change it: everyone may write the folder"},
      {u"C:\\Everyone\\Made", "everyone may write the folder"},
      {u"C:\\Sticky", "everyone may write the folder"},
      {u"C:\\Theirs", "(65534) may change it: the folder"},
      {u"C:\\Theirs\\Made", "(65534) may change it: the folder"},
      {u"C:\\Users\\Public\\Downloads", "everyone may write the folder"},
      {u"C:\\Users\\Public\\Made", "everyone may write the folder"},
      {u"C:\\Listed", "(65534) may change it: the access list (ACL) of the folder "},
      {u"C:\\LinkToRoots", "a run as root takes only a name without links"},
      {u"C:\\LinkToRoots\\Made", "a run as root takes only a name without links"},
  };
  const auto listing = [&] {
    std::vector<stdfs::path> all;
    for (const auto& e : stdfs::recursive_directory_iterator(root.path())) all.push_back(e.path());
    std::sort(all.begin(), all.end());
    return all;
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.path.begin(), k.path.end()));
    const auto before = listing();
    std::string why;
    EXPECT_EQ(IsUsableDirectory(k.path, &why), !*k.refused);
    EXPECT_NE(why.find(k.refused), std::string::npos) << why;
    EXPECT_EQ(why.empty(), !*k.refused) << why;
    if (*k.refused) {
      EXPECT_EQ(listing(), before) << "a folder was made";
    }
  }
  struct stat made {};
  ASSERT_EQ(::lstat((c / "Sticky" / "Made").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, 0u);
  const std::string line = WhyRootMayNotUseFolders({u"C:\\Roots", u"C:\\Theirs", u"C:\\Everyone"});
  EXPECT_TRUE(line.starts_with("the folder C:\\Theirs cannot be used by a run as root: user ")) << line;
}

// A path refused because it cannot be created leaves none of the folders
// that the try made.
TEST(IsUsableDirectory, RefusedPathLeavesNoFolders) {
  ScopedRoot root;
  ASSERT_TRUE(platform::root::EnsureLayout());
  // Past the host's 4096-byte path limit: its first few hundred folders can
  // be made, the rest cannot.
  std::u16string deep = u"C:\\deep";
  for (int i = 0; i < 420; ++i) deep += u"\\folder_of_";
  const std::u16string cases[] = {
      deep,                                              // longer than a host path may be
      u"C:\\made\\below\\" + std::u16string(300, u'n'),  // a name longer than a folder name may be
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(std::string(path.begin(), path.begin() + std::min<size_t>(path.size(), 40)));
    const auto listing = [&] {
      std::vector<stdfs::path> all;
      for (const auto& e : stdfs::recursive_directory_iterator(root.drive_c())) all.push_back(e.path());
      std::sort(all.begin(), all.end());
      return all;
    };
    const auto entries = listing();
    EXPECT_FALSE(IsUsableDirectory(path));
    EXPECT_EQ(listing(), entries);
  }
}

TEST(DiskInfoList, TextAndOrder) {
  base::DiskInfo c{u"C:/", 100, 60, true, false, false, true};
  base::DiskInfo d{u"D:/", 200, 150, false, true, true, true};
  EXPECT_EQ(DiskInfoToString(c), "[Root:C:/][Total:100][Free:60][System:Y][SSD:N][USB:N][Enough:Y]");
  EXPECT_EQ(DiskInfoListToString({c, d}),
            "[Root:C:/][Total:100][Free:60][System:Y][SSD:N][USB:N][Enough:Y] | "
            "[Root:D:/][Total:200][Free:150][System:N][SSD:Y][USB:Y][Enough:Y]");
  EXPECT_EQ(DiskInfoListToString({}), "");

  // Each case: drives in letter order, the expected order of their letters.
  const auto drive = [](char16_t letter, uint64_t free, bool ssd, bool usb, bool enough) {
    return base::DiskInfo{std::u16string(1, letter) + u":/", 1000, free, letter == u'C', ssd, usb, enough};
  };
  struct Case {
    std::vector<base::DiskInfo> drives;
    std::u16string order;
  } cases[] = {
      {{drive(u'C', 30, true, false, true), drive(u'D', 90, false, false, true)}, u"CD"},   // SSD over space
      {{drive(u'C', 30, true, false, false), drive(u'D', 90, false, false, true)}, u"DC"},  // enough first
      {{drive(u'C', 30, true, true, true), drive(u'D', 20, true, false, true)}, u"DC"},     // not USB first
      {{drive(u'C', 30, true, false, true), drive(u'D', 90, true, false, true)}, u"DC"},    // more free
      {{drive(u'C', 30, false, false, true), drive(u'D', 30, false, false, true)}, u"CD"},  // tie keeps order
  };
  for (auto& c : cases) {
    SortDiskInfoList(c.drives);
    std::u16string order;
    for (const auto& d : c.drives) order += d.root.front();
    EXPECT_EQ(order, c.order);
  }
}

// A run's folders chosen on a machine with pinned drives.
class InstallFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
  }

  static json Volume(int disk, bool ssd, uint64_t free_bytes, bool usb = false) {
    return {{"type", "fixed"},
            {"file_system", "NTFS"},
            {"disk", disk},
            {"ssd", ssd},
            {"usb", usb},
            {"bus_type", usb ? 7 : 11},
            {"free_bytes", free_bytes},
            {"total_bytes", 4000 * kGiB}};
  }

  // C: and D: (and E: when given) with these facts.
  void Lay(const json& drives) {
    for (const auto& [letter, facts] : drives.items()) {
      if (letter != "C") stdfs::create_directories(root_.path() / ("drive_" + std::string(1, letter[0] + 32)));
    }
    root_.WriteMachineJson({{"drives", drives}});
  }

  static std::unique_ptr<GlobalConfig> Folders(const std::vector<std::u16string>& options) {
    std::vector<std::u16string> args{u"C:\\Downloads\\NuvarelInstaller.exe"};
    args.insert(args.end(), options.begin(), options.end());
    auto config = std::make_unique<GlobalConfig>(args);
    config->ParseCmd();
    config->InitDefaultDirectory();
    return config;
  }

  static std::vector<nuvarel_report::RecordedEvent> DiskEvents() {
    return nuvarel_report::Reporter::GetInstance()->EventsNamed("installer_disk_confirm");
  }

  ScopedRoot root_;
};

TEST_F(InstallFolders, TwoDrivesWithoutOptions) {
  struct Case {
    json c, d;
    char16_t letter;
  } cases[] = {
      {Volume(0, true, 30 * kGiB), Volume(1, false, 900 * kGiB), u'C'},  // SSD with enough space wins
      {Volume(0, false, 30 * kGiB), Volume(1, true, 25 * kGiB), u'D'},
      {Volume(0, true, 30 * kGiB), Volume(1, true, 900 * kGiB, true), u'C'},  // USB comes last
      {Volume(0, true, 10 * kGiB), Volume(1, false, 25 * kGiB), u'D'},        // C: has too little
  };
  for (const auto& c : cases) {
    Lay({{"C", c.c}, {"D", c.d}});
    auto config = Folders({});
    const std::u16string l(1, c.letter);
    SCOPED_TRACE(std::string(1, static_cast<char>(c.letter)));
    EXPECT_EQ(config->install_directory, l + u":\\Program Files\\Corvane\\Nuvarel");
    EXPECT_EQ(config->data_directory, l + u":\\Program Files\\Corvane\\NuvarelData");
    EXPECT_EQ(config->component_directory, l + u":\\Program Files\\Corvane\\NuvarelData\\Component");
    EXPECT_EQ(config->selected_disk_root, l + u":/");
    ASSERT_EQ(config->disk_info_list.size(), 2u);
    EXPECT_EQ(config->disk_space_required, kDefaultDiskSpaceRequired);
  }
  EXPECT_TRUE(DiskEvents().empty());  // the list path sends no drive event
}

TEST_F(InstallFolders, NoCandidateDriveMeansC) {
  Lay({{"C", {{"type", "fixed"}, {"file_system", "FAT32"}}}});
  auto config = Folders({});
  EXPECT_TRUE(config->disk_info_list.empty());
  EXPECT_TRUE(config->selected_disk_root.empty());
  EXPECT_EQ(config->install_directory, u"C:\\Program Files\\Corvane\\Nuvarel");
}

TEST_F(InstallFolders, RequestedInstallDirectory) {
  Lay({{"C", Volume(0, true, 30 * kGiB)},
       {"D", Volume(1, false, 900 * kGiB)},
       {"E", Volume(2, true, 900 * kGiB, true)}});
  struct Case {
    std::u16string option;
    std::u16string install;
    char16_t data_letter;
    std::string disk_id_actual;
  } cases[] = {
      // A candidate drive: its folder, the data folder on that drive.
      {u"D:/Games/../Games/Nuvarel/", u"D:\\Games\\Nuvarel", u'D', "D"},
      {u"d:\\Lower", u"D:\\Lower", u'D', "D"},
      // A bare drive is its root.
      {u"D:", u"D:\\", u'D', "D"},
      // A USB drive is no candidate: the data go to the best drive, the
      // install folder is still the requested one.
      {u"E:\\Nuvarel", u"E:\\Nuvarel", u'C', "C"},
      // A relative folder is not usable; its first letter was still looked up.
      {u"games\\nuvarel", u"C:\\Program Files\\Corvane\\Nuvarel", u'C', "C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option.begin(), c.option.end()));
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    auto config = Folders({u"--install-directory=" + c.option});
    EXPECT_EQ(config->install_directory, c.install);
    EXPECT_EQ(config->data_directory, std::u16string(1, c.data_letter) + u":\\Program Files\\Corvane\\NuvarelData");
    EXPECT_TRUE(config->disk_info_list.empty());
    const auto events = DiskEvents();
    ASSERT_EQ(events.size(), 1u);
    const auto& p = events[0].params;
    EXPECT_EQ(p.at("disk_id"), "C");  // the best drive by the rules: the SSD
    EXPECT_EQ(p.at("disk_type"), "1");
    EXPECT_EQ(p.at("disk_id_actual"), c.disk_id_actual);
    EXPECT_EQ(p.at("cmd_line_install_directory"), std::string(c.option.begin(), c.option.end()));
    EXPECT_EQ(p.at("disk_type_actual"), c.disk_id_actual == "D" ? "2" : "0");
    EXPECT_EQ(p.at("disk_free_size_actual"), c.disk_id_actual == "D" ? std::to_string(900 * kGiB / kMiB) : "0");
  }
  EXPECT_TRUE(stdfs::is_directory(root_.path() / "drive_d" / "Games" / "Nuvarel"));
}

TEST_F(InstallFolders, InstallBySdkAndDownloadDirectory) {
  Lay({{"C", Volume(0, false, 30 * kGiB)}, {"D", Volume(1, true, 900 * kGiB)}});
  testing_support::WriteHostFile(root_.path() / "drive_d" / "blocker", "x");
  auto config = Folders({u"--install-by-sdk=1", u"--download-directory=D:\\blocker\\downloads"});
  EXPECT_EQ(config->install_directory, u"D:\\Program Files\\Corvane\\Nuvarel");
  EXPECT_EQ(config->component_directory, u"D:\\Program Files\\Corvane\\NuvarelData\\Component");
  EXPECT_TRUE(config->disk_info_list.empty());
  const auto events = DiskEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("disk_id"), "D");
  EXPECT_EQ(events[0].params.at("disk_strategy"), "1");
  EXPECT_EQ(events[0].params.count("disk_id_actual"), 0u);
  EXPECT_EQ(events[0].params.count("cmd_line_install_directory"), 0u);

  auto usable = Folders({u"--download-directory=D:/downloads/"});
  EXPECT_EQ(usable->component_directory, u"D:\\downloads");
}

}  // namespace
