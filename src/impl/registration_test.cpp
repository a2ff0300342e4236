/*
 * Runs the registration functions against a registry under a ScopedRoot and reads the written
 * values back. The fixture holds one root for each test and initialises MultiInst, from which the
 * paths and the product key are derived. Tests that loop over cases open a further root per case,
 * so values and notice counts of one case do not reach the next. Failed writes are provoked by
 * making the machine's hive file read-only.
 */
#include "src/impl/registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/env/product_values.h"
#include "platform/desktop/shell.h"
#include "platform/process/cmdline.h"
#include "platform/store/registry.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"

namespace {

namespace reg = platform::registry;

using testing_support::kLauncher;
constexpr char16_t kUninstaller[] = u"C:\\Program Files\\Corvane\\Nuvarel\\Application\\Uninstall.exe";
using testing_support::kProductKey;
constexpr char16_t kUninstallRoot[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// The members are constructed before SetUp runs and destroyed after the test, so root_ covers the
// initialisation as well as the test body.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override { MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe"); }

  static std::u16string Read(base::RegRoot hive, std::u16string_view key, std::u16string_view name) {
    return base::RegReadString(hive, key, name, u"<none>");
  }
  static bool KeyExists(base::RegRoot hive, std::u16string_view key) {
    reg::Key k;
    return reg::OpenKey(hive, key, reg::KEY_READ, &k) == reg::ERROR_SUCCESS;
  }
  static uint32_t ValueCount(base::RegRoot hive, std::u16string_view key) {
    reg::Key k;
    // Returned when the key cannot be opened. A test that expects 0 therefore fails for a missing
    // key and passes only for a key without values.
    uint32_t values = 99;
    if (reg::OpenKey(hive, key, reg::KEY_READ, &k) != reg::ERROR_SUCCESS) return values;
    k.QueryInfo(nullptr, &values);
    return values;
  }

  testing_support::ScopedRoot root_;
};

// Checks that the flag selects the entry, the display name and the number in the command together,
// and that the other entry is not touched.
TEST_F(Registration, UninstallEntryPerTarget) {
  struct Case {
    bool engine;
    std::u16string entry, other, display_name, command;
  };
  const std::u16string quoted = u"\"" + std::u16string(kUninstaller) + u"\"";
  const Case cases[] = {
      {true, u"Nuvarel-ms", u"Nuvarel", u"岚舟拾贝匣移动应用引擎", quoted + u" --oem-uninstall=0 --uninstall-entry=1"},
      {false, u"Nuvarel", u"Nuvarel-ms", u"岚舟拾贝匣", quoted + u" --oem-uninstall=0 --uninstall-entry=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    // Without a root of its own the second case would find the Nuvarel-ms entry of the first and
    // fail the check that the other entry is absent.
    testing_support::ScopedRoot root;
    EXPECT_TRUE(RegisterUninstallInfo(u"5.2.1.7", c.engine));
    const std::u16string key = kUninstallRoot + c.entry;
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, key, u"DisplayIcon"), kUninstaller);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, key, u"DisplayName"), c.display_name);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, key, u"DisplayVersion"), u"5.2.1.7");
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, key, u"Publisher"), u"岚舟科技(澄湾)有限公司");
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, key, u"UninstallString"), c.command);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kUninstallRoot + c.other));
    // The URL protocol comes with it.
    EXPECT_EQ(Read(HKEY_CLASSES_ROOT, u"Nuvarel", u"URL Protocol"), kLauncher);
  }
  // The two entries live side by side.
  EXPECT_TRUE(RegisterUninstallInfo(u"5.2.1.7", true));
  EXPECT_TRUE(RegisterUninstallInfo(u"5.2.1.8", false));
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, std::u16string(kUninstallRoot) + u"Nuvarel-ms", u"DisplayVersion"), u"5.2.1.7");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, std::u16string(kUninstallRoot) + u"Nuvarel", u"DisplayVersion"), u"5.2.1.8");
}

TEST_F(Registration, UrlProtocolSixWritesUnderTheMachinesClasses) {
  ASSERT_TRUE(RegisterUrlProtocol(u"Nuvarel", u"Nuvarel class", kLauncher));
  // HKEY_CLASSES_ROOT is the machine's SOFTWARE\Classes.
  const std::u16string key = u"SOFTWARE\\Classes\\Nuvarel";
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, key, u""), u"Nuvarel class");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, key, u"URL Protocol"), kLauncher);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, key + u"\\DefaultIcon", u""), std::u16string(kLauncher) + u",1");
  // Writing an empty default value leaves the key in place with no values in it.
  EXPECT_EQ(ValueCount(HKEY_LOCAL_MACHINE, key + u"\\shell"), 0u);
  EXPECT_EQ(ValueCount(HKEY_LOCAL_MACHINE, key + u"\\shell\\open"), 0u);
  const std::u16string command = Read(HKEY_CLASSES_ROOT, u"Nuvarel\\shell\\open\\command", u"");
  EXPECT_EQ(command, u"\"" + std::u16string(kLauncher) + u"\" \"%1\"");
  // Splitting the command shows what the quotes achieve: the launcher's path holds a blank and
  // still arrives as one argument, followed by the URL's placeholder.
  EXPECT_EQ(platform::cmdline::SplitWindowsCommandLine(command), (std::vector<std::u16string>{kLauncher, u"%1"}));
}

// Covers the failure path of both functions that write the protocol, with the machine's hive
// refusing writes.
TEST_F(Registration, UrlProtocolFailsWithoutWriteAccess) {
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"", u""));  // the hive exists
  // The write above must come first: it creates the file whose mode is changed here, and
  // afterwards it would be refused.
  ASSERT_EQ(chmod(reg::HiveFile(HKEY_LOCAL_MACHINE).c_str(), 0444), 0);
  EXPECT_FALSE(RegisterUrlProtocol(u"Nuvarel", u"Nuvarel class", kLauncher));
  // The uninstall entry with the URL protocol tells its caller too.
  EXPECT_FALSE(RegisterUninstallInfo(u"5.2.1.7", true));
  // No part of the protocol's key was left behind by the refused writes.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Nuvarel"));
}

TEST_F(Registration, ApkOpenCommandQuotesTheLauncher) {
  const std::u16string command = BuildApkOpenCommand();
  // The expected text fixes the order of the options, the quotes around each value and the
  // trailing blank.
  EXPECT_EQ(command, u"\"" + std::u16string(kLauncher) +
                         u"\" --from \"13\" --launch-proc-name \"NuvarelStore.exe\" --local-install \"%1\" ");
  // "C:\Program" is not what the shell starts.
  EXPECT_EQ(platform::cmdline::SplitWindowsCommandLine(command),
            (std::vector<std::u16string>{kLauncher, u"--from", u"13", u"--launch-proc-name", u"NuvarelStore.exe",
                                         u"--local-install", u"%1"}));
  EXPECT_EQ(GetApkIconPath(), u"C:\\Program Files\\Corvane\\Nuvarel\\Application\\apk.ico");
}

constexpr char16_t kApkKey[] = u"Software\\Classes\\.apk";
constexpr char16_t kProgKey[] = u"Software\\Classes\\Nuvarel.apk";

// The association before, and what registering it does to the notices and
// to the user's earlier choice.
TEST_F(Registration, ApkAssociationKeepsTheUsersEarlierChoice) {
  struct Case {
    const char* name;
    std::u16string user_before, machine_before;  // empty: no value
    // Notices for the whole call, not per hive: replacing the id in both hives still counts as 1.
    uint64_t notices;
  };
  const Case cases[] = {
      {"not set", u"", u"", 1},
      {"already ours in both hives", u"Nuvarel.apk", u"Nuvarel.apk", 0},
      {"another program's", u"WinRAR.apk", u"7-Zip.apk", 1},
      {"ours for the user only", u"Nuvarel.apk", u"7-Zip.apk", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedRoot root;
    // Without a registered client type RegisterApkAssociation would refuse and write nothing.
    ASSERT_TRUE(SetClientType(0));
    if (!c.user_before.empty()) {
      ASSERT_TRUE(base::RegWriteString(HKEY_CURRENT_USER, kApkKey, u"", c.user_before));
    }
    if (!c.machine_before.empty()) {
      ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kApkKey, u"", c.machine_before));
    }
    // Stale verbs of an older install are rewritten in any case.
    for (const auto hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      // Planted in both hives so that the case "already ours" also proves something: no id is
      // replaced there, yet the old command must be gone afterwards.
      ASSERT_TRUE(base::RegWriteString(hive, std::u16string(kProgKey) + u"\\shell\\open\\command", u"", u"old"));
    }

    EXPECT_TRUE(RegisterApkAssociation());

    // The case with 0 notices follows one with 1, so the count has to start afresh with each root.
    EXPECT_EQ(platform::shell::AssociationChangeCount(), c.notices);
    const std::u16string command = BuildApkOpenCommand();
    const std::pair<base::RegRoot, std::u16string> hives[] = {{HKEY_CURRENT_USER, c.user_before},
                                                              {HKEY_LOCAL_MACHINE, c.machine_before}};
    for (const auto& [hive, before] : hives) {
      SCOPED_TRACE(hive == HKEY_CURRENT_USER ? "user" : "machine");
      EXPECT_EQ(Read(hive, kApkKey, u""), u"Nuvarel.apk");
      EXPECT_EQ(Read(hive, std::u16string(kProgKey) + u"\\DefaultIcon", u""), GetApkIconPath());
      EXPECT_EQ(Read(hive, std::u16string(kProgKey) + u"\\shell\\open\\command", u""), command);
      EXPECT_EQ(Read(hive, std::u16string(kProgKey) + u"\\shell\\使用岚舟拾贝匣打开\\command", u""), command);
      // Only another program's id is worth keeping. In the last case the user's hive held ours and
      // keeps nothing, while the machine's hive keeps 7-Zip.apk.
      const bool foreign = !before.empty() && before != u"Nuvarel.apk";
      // The earlier id is looked up in the hive it came from, so WinRAR.apk must be under the
      // user's product key and 7-Zip.apk under the machine's.
      EXPECT_EQ(Read(hive, kProductKey, kPreviousApkProgIdValue), foreign ? before : u"<none>");
    }
  }
}

// Checks that the client type is tested before the first write.
TEST_F(Registration, ApkAssociationOnlyForClientTypesZeroAndTwo) {
  struct Case {
    int32_t client_type;  // -1: none registered
    bool registered;
  };
  for (const Case c : {Case{-1, false}, Case{1, false}, Case{4, false}, Case{0, true}, Case{2, true}}) {
    SCOPED_TRACE(c.client_type);
    testing_support::ScopedRoot root;
    // -1 is a mark of this test and is not stored; the case runs with no client type set at all.
    if (c.client_type != -1) {
      ASSERT_TRUE(SetClientType(c.client_type));
    }
    EXPECT_EQ(RegisterApkAssociation(), c.registered);
    for (const auto hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      // A refused call must leave neither key behind in either hive, not just return false.
      EXPECT_EQ(KeyExists(hive, kApkKey), c.registered);
      EXPECT_EQ(KeyExists(hive, kProgKey), c.registered);
    }
    EXPECT_EQ(platform::shell::AssociationChangeCount(), c.registered ? 1u : 0u);
  }
}

// One hive works and the other refuses, which shows that a failure in the second does not undo or
// hide the first.
TEST_F(Registration, ApkAssociationReportsAFailedMachineHive) {
  ASSERT_TRUE(SetClientType(2));
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kApkKey, u"", u"7-Zip.apk"));
  // Done after the machine's earlier id is in place, since that write needs the hive writable.
  ASSERT_EQ(chmod(reg::HiveFile(HKEY_LOCAL_MACHINE).c_str(), 0444), 0);
  EXPECT_FALSE(RegisterApkAssociation());
  // The user's hive is done all the same; the machine's earlier choice was
  // neither kept nor replaced.
  EXPECT_EQ(Read(HKEY_CURRENT_USER, kApkKey, u""), u"Nuvarel.apk");
  EXPECT_EQ(Read(HKEY_CURRENT_USER, std::u16string(kProgKey) + u"\\shell\\open\\command", u""), BuildApkOpenCommand());
  // Keeping the old id failed, so SetApkProgId returned before replacing it.
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kApkKey, u""), u"7-Zip.apk");
  // The replaced id in the user's hive set the flag, so the notice goes out although the call as a
  // whole failed.
  EXPECT_EQ(platform::shell::AssociationChangeCount(), 1u);
}

// Calls SetApkProgId directly. It is outside the fixture, so it sets up its own root and
// MultiInst.
TEST(SetApkProgIdTest, ChangedOnlyWhenTheValueDiffers) {
  testing_support::ScopedRoot root;
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
  bool changed = false;
  EXPECT_TRUE(SetApkProgId(HKEY_CURRENT_USER, u"Nuvarel.apk", changed));
  EXPECT_TRUE(changed);
  // No earlier association: nothing to keep.
  EXPECT_EQ(base::RegReadString(HKEY_CURRENT_USER, kProductKey, kPreviousApkProgIdValue, u"<none>"), u"<none>");
  // Reset by hand, because the function leaves the flag alone when nothing differs and a stale
  // true would hide that.
  changed = false;
  EXPECT_TRUE(SetApkProgId(HKEY_CURRENT_USER, u"Nuvarel.apk", changed));
  EXPECT_FALSE(changed);
  // The comparison is exact: another case is another program id.
  EXPECT_TRUE(SetApkProgId(HKEY_CURRENT_USER, u"nuvarel.apk", changed));
  EXPECT_TRUE(changed);
  // The id that differs only in case was treated as foreign, so the one written before it was
  // kept.
  EXPECT_EQ(base::RegReadString(HKEY_CURRENT_USER, kProductKey, kPreviousApkProgIdValue, u""), u"Nuvarel.apk");
}

}  // namespace
