// Whole silent installs of component archives as real ones come: names
// beyond ASCII, a disk image that is mostly empty, an archive that unpacks
// to more than the disk can take, and a method the reader does not unpack.
// The built installer runs against the fake backend with no locale in its
// environment (a silent run sets none), each case in a fresh root; the
// drive's free space is pinned in machine.json where it matters.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/store/registry.h"
#include "src/install_faults_fixture.h"
#include "testing/archive_fixture.h"
#include "testing/fake_backend/fake_backend.h"

namespace install_faults {
namespace {

using testing_support::ArchiveEntry;
using testing_support::FileEntry;

class InstallArchivesTest : public InstallFaultsTest {
 protected:
  static constexpr uint64_t kGiB = 1ull << 30;
  static constexpr uint64_t kMiB = 1ull << 20;

  void SetUp() override {
    for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"}) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    platform::registry::CloseHives();
    backend_.reset();
    InstallFaultsTest::TearDown();
  }
  // C: with this much free space, whatever the real disk has.
  void PinFreeSpace(uint64_t bytes) { root_.WriteMachineJson({{"drives", {{"C", {{"free_bytes", bytes}}}}}}); }
  fs::path Staging() const { return DataFolder() / "Component" / "client"; }

  std::map<std::string, std::string> saved_;
};

// Every name of the client's archive reaches the disk as it is, in folders
// and files, unpacked and then set up into the install folder.
TEST_F(InstallArchivesTest, NamesBeyondAsciiInstallByteForByte) {
  const std::vector<ArchiveEntry> named = {
      FileEntry("payload/Application/目录/Ünïcødé/🎮/—.dat", "deep\n"),
      FileEntry("payload/Application/目录.txt", "cjk"),
      FileEntry("payload/Application/Ünïcødé", std::string(70000, 'u')),
      FileEntry("payload/Application/🎮", "emoji"),
      FileEntry("payload/Application/—/plain.txt", "dash"),
  };
  fake_backend::Options options;
  options.archives["client"] = OwnArchive("client", ClientEntries(named));
  StartBackend(options);
  ASSERT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
  const auto installed = Tree(InstallFolder());
  for (const ArchiveEntry& e : named) {
    const std::string below = e.name.substr(std::string("payload/").size());
    const auto it = installed.find(below);
    ASSERT_NE(it, installed.end()) << below << " not installed\n" << Log();
    EXPECT_EQ(it->second, base::Md5Hex(e.data.data(), static_cast<int32_t>(e.data.size()))) << below;
  }
  EXPECT_FALSE(Has(Log(), "refused entry")) << Log();
}

// A 2 GiB disk image that holds a few bytes, in an archive of a few hundred
// KiB, installs where the disk can take 2 GiB; unpacked, it takes on disk
// only what it holds.
TEST_F(InstallArchivesTest, AMostlyEmptyDiskImageOfTwoGiBInstalls) {
  PinFreeSpace(64 * kGiB);
  ArchiveEntry image = FileEntry("engine/disk.img", "engine image header");
  image.zeros = static_cast<int64_t>(2 * kGiB) - static_cast<int64_t>(image.data.size());
  const fs::path archive = CurrentRoot() / "own" / "client.7z";
  fs::create_directories(archive.parent_path());
  ASSERT_TRUE(testing_support::Write7zAs(archive, ClientEntries({image}), "lzma2", 1));
  ASSERT_LT(fs::file_size(archive), 8 * kMiB);
  fake_backend::Options options;
  options.archives["client"] = archive;
  StartBackend(options);
  ASSERT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
  struct stat st {};
  ASSERT_EQ(::stat((Staging() / "engine" / "disk.img").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 2 * kGiB);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 64 * kMiB) << "the zeros were written out";
  EXPECT_TRUE(fs::exists(InstallFolder() / "Application" / "3.1.0.0" / "NuvarelStore.exe"));
}

// An archive that unpacks to more than the disk can take (a bomb of zeros)
// ends at the disk's free space with the size line, in each of the three
// tries, and leaves nothing unpacked behind.
TEST_F(InstallArchivesTest, ABombBeyondTheDisksFreeSpaceEndsWithTheSizeLineAndLeavesNothing) {
  PinFreeSpace(48 * kMiB);
  ArchiveEntry bomb = FileEntry("payload/zeros.bin", "");
  bomb.zeros = static_cast<int64_t>(96 * kMiB);
  fake_backend::Options options;
  options.archives["client"] = OwnArchive("client", ClientEntries({bomb}));
  StartBackend(options);
  EXPECT_EQ(RunInstaller({"--mode=2"}), 5) << Log();
  const std::string log = Log();
  const std::string line = "extract file fail, error code: 1002, error message: unpacked size above the bound of " +
                           std::to_string(48 * kMiB) + " bytes at payload/zeros.bin";
  size_t tries = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++tries;
  EXPECT_EQ(tries, 3u) << log;
  EXPECT_FALSE(fs::exists(Staging())) << "the unpacked half stays";
  EXPECT_FALSE(fs::exists(InstallFolder() / "Application" / "3.1.0.0" / "NuvarelStore.exe"));
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u""), u"");
}

// An archive whose entries ask for modes that let others write (0666 and
// 0777, as the reader gives an archive of 7-Zip on Windows, and a sticky
// 1777): nothing staged or installed is writable by the group or others,
// the setup program's input included.
TEST_F(InstallArchivesTest, NothingStagedOrInstalledIsWritableByOthers) {
  std::vector<ArchiveEntry> entries;
  for (ArchiveEntry& e : ClientEntries()) {
    if (e.name != "Setup.exe") e.mode = 0666;
    entries.push_back(std::move(e));
  }
  ArchiveEntry shared;
  shared.kind = ArchiveEntry::Kind::kDirectory;
  shared.name = "payload/Application/shared";
  shared.mode = 01777;
  entries.push_back(shared);
  entries.push_back(FileEntry("payload/Application/open.dll", "open", 0777));
  fake_backend::Options options;
  options.archives["client"] = OwnArchive("client", entries);
  StartBackend(options);
  ASSERT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
  ASSERT_TRUE(fs::exists(Staging() / "fake_setup.json"));
  ASSERT_TRUE(fs::exists(InstallFolder() / "Application" / "open.dll"));
  for (const fs::path& top : {Staging(), InstallFolder()}) {
    for (const auto& item : fs::recursive_directory_iterator(top)) {
      struct stat st {};
      ASSERT_EQ(::lstat(item.path().c_str(), &st), 0);
      if (S_ISLNK(st.st_mode)) continue;
      EXPECT_EQ(st.st_mode & 07022, 0u) << item.path() << " " << std::oct << (st.st_mode & 07777);
    }
  }
}

// A byte flipped at the archive's source, in a stored client archive whose
// MD5 is the one listed: the data do not match the archive's CRC-32, so the
// client fails with 5 and one line naming the entry, and nothing of it is
// installed.
TEST_F(InstallArchivesTest, ADamagedClientArchiveFailsWithOneLineAndInstallsNothing) {
  const fs::path archive = CurrentRoot() / "own" / "client.7z";
  fs::create_directories(archive.parent_path());
  ASSERT_TRUE(testing_support::Write7z(
      archive, ClientEntries({FileEntry("payload/Application/Nuvarel.exe", "engine bytes")}), /*store=*/true));
  std::string bytes = ReadHostFile(archive);
  const size_t at = bytes.find("engine bytes");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 5] = 'X';
  testing_support::WriteHostFile(archive, bytes);
  fake_backend::Options options;
  options.archives["client"] = archive;
  StartBackend(options);
  EXPECT_EQ(RunInstaller({"--mode=2"}), 5) << Log();
  const std::string log = Log();
  EXPECT_TRUE(Has(log,
                  "extract file fail, error code: 1005, error message: damaged entry "
                  "\"payload/Application/Nuvarel.exe\": its data do not match the archive's CRC-32"))
      << log;
  EXPECT_FALSE(fs::exists(Staging()));
  EXPECT_FALSE(fs::exists(InstallFolder() / "Application" / "Nuvarel.exe"));
  EXPECT_FALSE(fs::exists(InstallFolder() / "Application" / "3.1.0.0" / "NuvarelStore.exe"));
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u""), u"");
}

// A valid client archive packed with PPMd under the x86 filter: the run
// names the method the reader does not unpack, not a damaged archive.
TEST_F(InstallArchivesTest, AnArchiveInAMethodTheReaderDoesNotUnpackIsNamed) {
  std::string text;
  while (text.size() < 100000) text += "a program's text, without the bytes the x86 filter changes. ";
  const fs::path archive = CurrentRoot() / "own" / "client.7z";
  fs::create_directories(archive.parent_path());
  ASSERT_TRUE(testing_support::Write7zAs(archive, {FileEntry("Setup.exe", text, 0755)}, "ppmd"));
  ASSERT_TRUE(testing_support::AddBcjFilter(archive));
  fake_backend::Options options;
  options.archives["client"] = archive;
  StartBackend(options);
  EXPECT_EQ(RunInstaller({"--mode=2"}), 5) << Log();
  const std::string log = Log();
  EXPECT_TRUE(Has(log,
                  "extract file fail, error code: 1004, error message: compression method not supported: "
                  "PPMd+BCJ"))
      << log;
  EXPECT_FALSE(Has(log, "Damaged 7-Zip archive")) << log;
  EXPECT_FALSE(fs::exists(Staging()));
}

}  // namespace
}  // namespace install_faults
