/*
 * Checks how a diagnosis archive is built, from made-up product files to the packed result. The
 * fixture prepares a scoped root, and a test lays files out there through Windows-style paths and
 * runs diagnosis::GenerateZip. ReadArchive then turns the 7z file into a map from entry name to
 * content, which is compared with the names the collection steps should give. SetUp has to finish
 * before any path is built, because the paths come from MultiInst and the root's layout. The file
 * name tests need none of this and run from a plain table.
 */
#include "common/feedback/diagnosis.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/base/encoding.h"
#include "common/env/multi_inst.h"
#include "common/feedback/log_collector.h"
#include "common/log/logger.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/machine/root_dir.h"
#include "platform/system/system_log.h"
#include "testing/proc_tree.h"
#include "testing/scoped_root.h"

namespace {

using testing_support::ProcTree;
using testing_support::ScopedRoot;

// Each row differs from a matching name in one point. "Run.LOG" fails because case counts,
// "service.log.1" is a service log since ".log" may stand anywhere there, and "app.xlog" is not
// one since it holds ".xlog" but no ".log". "5.10" and "1.2.3.4.5" have too few and too many
// groups for a version.
TEST(DiagnosisNames, NameTests) {
  struct {
    const char* name;
    bool log, box_service, version;
  } cases[] = {
      {"a.log", true, true, false},          {"Run.LOG", false, false, false},
      {"app.xlog", true, false, false},      {"logcatd.1", true, false, false},
      {"tombstone_03", true, false, false},  {"context_menu_ext.txt", true, false, false},
      {"service.log.1", false, true, false}, {"config.xml", false, true, false},
      {"notes.txt", false, false, false},    {"5.10.1399.1196", false, false, true},
      {"5.10", false, false, false},         {"beta", false, false, false},
      {"1.2.3.4.5", false, false, false},    {"1.2.3.x", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnosis::IsLogFileName(c.name), c.log) << c.name;
    EXPECT_EQ(diagnosis::IsNuvarelBoxServiceLog(c.name), c.box_service) << c.name;
    EXPECT_EQ(diagnosis::IsVersionFolderName(c.name), c.version) << c.name;
  }
}

// Names and contents of a 7z archive as libarchive reads it back.
std::map<std::string, std::string> ReadArchive(const std::filesystem::path& path) {
  // libarchive converts entry names through the current locale, so a UTF-8 one is set while the
  // archive is read. uselocale changes the calling thread alone. The previous locale has to be
  // back in place before this one is freed.
  const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const locale_t previous = ::uselocale(utf8);
  std::map<std::string, std::string> files;
  struct archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  // An archive that can't be opened gives an empty map, so the caller's comparison of names
  // reports the failure.
  if (archive_read_open_filename(a, path.c_str(), 16384) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    // Ends at the end of the archive and at any other status than ARCHIVE_OK, so a damaged archive
    // shows up as missing names.
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      std::string data;
      char buf[8192];
      // Signed, because archive_read_data returns 0 at the end of an entry and a negative value on
      // an error. Both end the loop.
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
      files[archive_entry_pathname_utf8(entry)] = data;
    }
  }
  archive_read_free(a);
  ::uselocale(previous);
  ::freelocale(utf8);
  return files;
}

std::set<std::string> Names(const std::map<std::string, std::string>& files) {
  std::set<std::string> names;
  for (const auto& [name, data] : files) names.insert(name);
  return names;
}

// Gives each test its own root, a faked process tree and an archive path in the product's
// temporary folder.
class DiagnosisArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works on a half-made
    // layout.
    ASSERT_TRUE(platform::root::EnsureLayout());
    tree_ = std::make_unique<ProcTree>(root_, nlohmann::json{{"journalctl", ""}, {"machine_id", "m-1"}});
    tree_->SetSystemTicks(100, 100, 800);
    MultiInst::GetInstance().Init(u"Nuvarel");
    // The name is appended without a separator, so the temporary path has to end with one itself.
    archive_ = GetProductTempPath(kTempProduct) + u"NuvarelDiagnosis-42.7z";
  }

  // A failed ASSERT leaves this helper but not the calling test, which goes on without the file
  // and then fails on its comparison.
  void File(std::u16string_view win_path, std::string_view content = "x") {
    const auto host = platform::fs::ToHostPath(win_path);
    ASSERT_TRUE(host);
    testing_support::WriteHostFile(*host, content);
  }
  // The path must be one that maps to the host, as the result is dereferenced without a check.
  std::filesystem::path Host(std::u16string_view win_path) { return *platform::fs::ToHostPath(win_path); }

  // Every collection step gets something to take and something to leave.
  void LayOutProduct() {
    auto& inst = MultiInst::GetInstance();
    const std::u16string data = inst.GetDataPath(false);
    File(data + u"\\Component\\A\\logs\\setup.log");
    File(data + u"\\Component\\A\\logs\\notes.txt");
    // The setup step searches the whole Component tree and tags a file with the folder right above
    // "logs", here B and not A, which gives "[setup-B]nested.log".
    File(data + u"\\Component\\A\\B\\logs\\nested.log");
    File(data + u"\\app\\logs\\engine.log");
    File(data + u"\\app\\logcatd.1");
    // Lies beside logcatd.1 but lacks the "logcatd" prefix that the engine step asks for in this
    // folder.
    File(data + u"\\app\\other.txt");
    File(data + u"\\zorn_data\\log\\z.log");
    const std::u16string client = inst.GetComponentRootPath(kComponentClient, false);
    File(client + u"\\5.10.1399.1196\\logs\\client.log", "client log");
    File(client + u"\\5.10.1399.1196\\farsel_report.log");
    File(client + u"\\5.10.1399.1196\\render\\r.log");
    // Directly in a version folder the engine step takes .log files that begin with "ovu" or
    // "nuvarel_drv". This one and the next qualify, while other.log is left behind.
    File(client + u"\\5.10.1399.1196\\ovu_core.log");
    File(client + u"\\5.10.1399.1196\\nuvarel_drv1.log");
    File(client + u"\\5.10.1399.1196\\other.log");
    // "5.10" and "beta" are not version names, so their logs folders are never looked into.
    File(client + u"\\5.10\\logs\\x.log");
    File(client + u"\\beta\\logs\\y.log");
    File(client + u"\\6.0.0.1\\farsel_report.log");  // no logs folder: nothing
    File(inst.GetComponentRootPath(kComponentQuelbrin, false) + u"\\1.2.3.4\\logs\\q.log");
    File(inst.GetComponentBinPath(kComponentBox, false) + u"\\logs\\box.log");
    const std::u16string image = inst.GetComponentRootPath(kComponentImage, false);
    // Both files get the staged name "[image]x.log". The first one copied stays, and as the order
    // of the walk decides which that is, the test accepts either content.
    File(image + u"\\logs\\a\\x.log", "one");
    File(image + u"\\logs\\b\\x.log", "two");
    const std::u16string profile = diagnosis::GetNuvarelBoxProfileDir();
    File(profile + u"\\service.log.1");
    File(profile + u"\\config.xml");
    File(profile + u"\\notes.txt");
    const std::u16string temp = GetProductTempPath(kTempProduct);
    File(temp + u"nuvarel_install.log", "install log");
    File(temp + u"CEF_Nuvarel.log");
    // Ends in .log but has no row in kTempLogFiles, and the temporary folder is read by that list
    // and not by pattern.
    File(temp + u"unlisted.log");
    const std::u16string system_temp = platform::special_folders::TempPath();
    File(system_temp + u"AndroidEmulator\\gl.log");
    File(system_temp + u"cloud_game_sdk\\c.log");
    File(inst.GetAppDataPath(kAppDataContextMenu, true) + u"\\context_menu_ext.txt");
    // Links out of the collected folders are never followed.
    File(u"C:\\private\\secret.log", "secret");
    // The link's own name passes the log filter, so nothing but the rule on links keeps the secret
    // out. The two folder links below test the same for a whole directory.
    std::filesystem::create_symlink(Host(u"C:\\private\\secret.log"), Host(data + u"\\app\\logs") / "leak.log");
    std::filesystem::create_symlink(Host(u"C:\\private"), Host(data + u"\\app\\logs") / "linked");
    std::filesystem::create_symlink(Host(u"C:\\private"), Host(data + u"\\zorn_data") / "link-dir");
  }

  // The complete set of entries for LayOutProduct. Comparing for equality catches a file too many
  // as well as one missing. The two names without a tag are not laid out by the fixture; the run
  // itself adds them.
  const std::set<std::string> kExpected = {
      "system_top.log",
      "diagnosis.log",
      "[setup-A]setup.log",
      "[setup-B]nested.log",
      "[nuvarel-5.10.1399.1196]client.log",
      "[nuvarel-5.10.1399.1196]farsel_report.log",
      "[quelbrin-1.2.3.4]q.log",
      "[ovu-5.10.1399.1196]r.log",
      "[ovu-5.10.1399.1196]ovu_core.log",
      "[ovu-5.10.1399.1196]nuvarel_drv1.log",
      "[ovu_android]logcatd.1",
      "[nubox]box.log",
      "[nuboxsvc]service.log.1",
      "[nuboxsvc]config.xml",
      "[image]x.log",
      "[ovu]engine.log",
      "[temp-install]nuvarel_install.log",
      "[temp-cef]CEF_Nuvarel.log",
      "[render]gl.log",
      "[zorn]z.log",
      "[cloud_sdk]c.log",
      "[context_menu]context_menu_ext.txt",
  };

  // Entries of the archive's folder other than the archives themselves.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Host(GetProductTempPath(kTempProduct)))) {
      const std::string name = e.path().filename().string();
      // Product logs share this folder, so only names with the archive's own prefix count. A
      // staging folder left by a run would be caught here.
      if (name.find("NuvarelDiagnosis") == 0 && !name.ends_with(".7z")) names.push_back(name);
    }
    return names;
  }

  // Members are destroyed in reverse order, so the process tree goes before the root it was built
  // on.
  ScopedRoot root_;
  std::unique_ptr<ProcTree> tree_;
  std::u16string archive_;
};

TEST_F(DiagnosisArchive, PacksEveryStepUnderItsStagedNameAndRemovesTheStaging) {
  LayOutProduct();
  // Not a valid 7z file: had the run left it in place, ReadArchive would find no entries.
  File(archive_, "an older archive");
  ASSERT_TRUE(diagnosis::GenerateZip(archive_));
  const auto files = ReadArchive(Host(archive_));
  EXPECT_EQ(Names(files), kExpected);
  EXPECT_EQ(files.at("[nuvarel-5.10.1399.1196]client.log"), "client log");
  EXPECT_EQ(files.at("[temp-install]nuvarel_install.log"), "install log");
  const std::string image = files.at("[image]x.log");
  EXPECT_TRUE(image == "one" || image == "two") << image;
  // rfind with position 0 tests for a prefix: it gives 0 on a match and npos otherwise.
  EXPECT_EQ(files.at("system_top.log").rfind("## ProcessorTime: \n", 0), 0u);
  EXPECT_EQ(files.at("diagnosis.log").rfind("CPU: ", 0), 0u);
  EXPECT_TRUE(Leftovers().empty());
}

// Two runs collect the same sources at the same time into different archives. Each must hold the
// full set, which would fail if they shared a staging folder or if one removed the other's files.
TEST_F(DiagnosisArchive, OverlappingRunsKeepTheirOwnFiles) {
  LayOutProduct();
  const std::u16string second = GetProductTempPath(kTempProduct) + u"NuvarelDiagnosis-43.7z";
  bool first_ok = false, second_ok = false;
  std::thread other([&] { second_ok = diagnosis::GenerateZip(second); });
  first_ok = diagnosis::GenerateZip(archive_);
  // The join has to come before second_ok is read, since the other thread writes it.
  other.join();
  EXPECT_TRUE(first_ok);
  EXPECT_TRUE(second_ok);
  EXPECT_EQ(Names(ReadArchive(Host(archive_))), kExpected);
  EXPECT_EQ(Names(ReadArchive(Host(second))), kExpected);
  EXPECT_TRUE(Leftovers().empty());
}

// The limit itself is excluded: a file of kExtraFileSizeLimit - 1 bytes is packed and one of
// exactly kExtraFileSizeLimit is not.
TEST_F(DiagnosisArchive, ExtraFilesBelowTheLimitOnly) {
  const auto sized = [&](std::u16string_view path, uint64_t size) {
    File(path, "");
    // Grows the empty file to the wanted size, with the added part reading as zeros, so no large
    // buffer is needed.
    std::filesystem::resize_file(Host(path), size);
  };
  sized(u"C:\\extra\\below.bin", diagnosis::kExtraFileSizeLimit - 1);
  sized(u"C:\\extra\\at.bin", diagnosis::kExtraFileSizeLimit);
  File(u"C:\\extra\\folder\\inside.log");
  std::filesystem::create_symlink(Host(u"C:\\extra\\below.bin"), Host(u"C:\\extra") / "link.bin");
  // The folder, the missing file and the link are passed over without failing the run. An accepted
  // file keeps its plain name, without a tag.
  ASSERT_TRUE(diagnosis::GenerateZip(archive_, {u"C:\\extra\\below.bin", u"C:\\extra\\at.bin", u"C:\\extra\\folder",
                                                u"C:\\extra\\missing.bin", u"C:\\extra\\link.bin"}));
  const auto files = ReadArchive(Host(archive_));
  EXPECT_EQ(Names(files), (std::set<std::string>{"system_top.log", "diagnosis.log", "below.bin"}));
  EXPECT_EQ(files.at("below.bin").size(), diagnosis::kExtraFileSizeLimit - 1);
}

TEST_F(DiagnosisArchive, SystemJournalOfTheLastThreeDays) {
  const auto script = root_.path() / "journalctl";
  testing_support::WriteHostFile(script, "#!/bin/sh\necho \"journal $*\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  root_.WriteMachineJson({{"host_root", "host"}, {"journalctl", script.string()}});
  // Three days are 72 * 3600 = 259200 seconds. Taken before the run, this is the earliest start
  // the run can compute; the 600 seconds allowed further down leave room for a slow machine.
  const long long before = static_cast<long long>(::time(nullptr)) - 72 * 3600;
  ASSERT_TRUE(diagnosis::GenerateZip(archive_));
  const auto files = ReadArchive(Host(archive_));
  ASSERT_TRUE(files.count("System.log") && files.count("Application.log")) << files.size();
  const std::string system = files.at("System.log");
  EXPECT_EQ(system.rfind("journal --system --since=@", 0), 0u) << system;
  // stoll stops at the first character that is no digit, so the arguments after the time do no
  // harm.
  const long long since = std::stoll(system.substr(system.find('@') + 1));
  EXPECT_GE(since, before);
  EXPECT_LE(since, before + 600);
  EXPECT_EQ(files.at("Application.log").rfind("journal --user --since=@", 0), 0u);
  // In either channel only the entries the platform's matches select (the
  // login user's and this program's own, each group limited to the user;
  // platform/system/system_log_test.cpp): never other users'.
  std::string matches = " --output=short-iso";
  for (const std::string& match : platform::system_log::EntryMatches()) matches += " " + match;
  // echo ends its output with a newline, which therefore belongs to the expected tail.
  matches += "\n";
  for (const char* channel : {"System.log", "Application.log"}) {
    const std::string& text = files.at(channel);
    // Tests that the text ends with the expected arguments. With 100 characters of text and 30 of
    // matches, rfind must give 70. For a text shorter than the matches the left side is 0 while
    // rfind gives npos, so the check fails as it should.
    EXPECT_EQ(text.size() - std::min(text.size(), matches.size()), text.rfind(matches)) << channel << ": " << text;
  }

  // A journal program that fails leaves no file behind.
  testing_support::WriteHostFile(script, "#!/bin/sh\necho partial\nexit 3\n");
  ASSERT_TRUE(diagnosis::GenerateZip(archive_));
  EXPECT_EQ(Names(ReadArchive(Host(archive_))), (std::set<std::string>{"system_top.log", "diagnosis.log"}));
}

TEST_F(DiagnosisArchive, MachineWithoutAJournalSaysSoInTheLog) {
  // ExportEventLogs is called directly here, so the test makes the staging folder itself.
  ASSERT_TRUE(platform::fs::CreateDirectories(u"C:\\stage"));
  Logger::GetInstance()->Start("journal_test", std::ios_base::app);
  diagnosis::ExportEventLogs(u"C:\\stage");
  // The logger is stopped before its file is read back below.
  Logger::GetInstance()->Stop();
  EXPECT_TRUE(platform::fs::ListDirectory(u"C:\\stage").empty());
  const std::string log = testing_support::ReadHostFile(
      Host(platform::special_folders::TempPath() + u"Corvane\\Nuvarel\\journal_test.log"));
  for (const char* channel : {"Application", "System"}) {
    EXPECT_NE(log.find(std::string("no system journal on this machine; ") + channel + " log skipped"),
              std::string::npos)
        << log;
  }
}

TEST_F(DiagnosisArchive, NoPlaceToStageMeansNoArchive) {
  // A regular file takes the place of the archive's parent folder, so nothing can be created below
  // it.
  File(u"C:\\blocker", "a file where a folder should be");
  EXPECT_FALSE(diagnosis::GenerateZip(u"C:\\blocker\\NuvarelDiagnosis-1.7z"));
  EXPECT_FALSE(platform::fs::Exists(u"C:\\blocker\\NuvarelDiagnosis-1.7z"));
}

}  // namespace
