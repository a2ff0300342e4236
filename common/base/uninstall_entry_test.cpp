/*
 * Writes an uninstall entry and reads it back through the registry functions, then checks how a
 * version text is brought to four numbers. The hives are backed by files on disk, so a write
 * failure is produced by taking away the file's write permission.
 */
#include "common/base/uninstall_entry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base/encoding.h"
#include "common/base/module_version.h"
#include "common/base/registry.h"
#include "platform/store/registry.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"

namespace base {
namespace {

using testing_support::kUninstallKey;

TEST(UninstallEntryTest, WritesTheFiveStringValues) {
  testing_support::ScopedRoot root;
  EXPECT_TRUE(WriteUninstallEntry(u"Nuvarel", u"\"C:\\Program Files\\Nuvarel\\uninst.exe\" --silent",
                                  u"C:\\Program Files\\Nuvarel\\Nuvarel.exe", u"Nuvarel 中文", u"5.30.1.0",
                                  u"Corvane Ltd."));
  const std::pair<const char16_t*, const char16_t*> expected[] = {
      {u"DisplayIcon", u"C:\\Program Files\\Nuvarel\\Nuvarel.exe"},
      {u"DisplayName", u"Nuvarel 中文"},
      {u"DisplayVersion", u"5.30.1.0"},
      {u"Publisher", u"Corvane Ltd."},
      {u"UninstallString", u"\"C:\\Program Files\\Nuvarel\\uninst.exe\" --silent"},
  };
  // The fallback "<absent>" makes a missing value show up as different from one stored empty.
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kUninstallKey, name, u"<absent>"), value) << base::WideToUtf8(name);
  }
}

TEST(UninstallEntryTest, FalseWhenTheMachineHiveCannotBeWritten) {
  testing_support::ScopedRoot root;
  // This write comes while the hive is still writable, because permissions() below throws if the
  // file does not exist.
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Probe", u"x", u"y"));
  // Without a perm_options argument the given bits replace the old ones, so the owner loses write
  // access.
  std::filesystem::permissions(platform::registry::HiveFile(HKEY_LOCAL_MACHINE),
                               std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  EXPECT_FALSE(WriteUninstallEntry(u"Nuvarel", u"u", u"i", u"n", u"v", u"p"));
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayName", u"<absent>"), u"<absent>");
}

TEST(ModuleVersionTest, FourNumbersFromTheProjectVersion) {
  const std::pair<const char*, const char*> cases[] = {
      {"2.3.4.5", "2.3.4.5"}, {"5.30.1", "5.30.1.0"},     {"7", "7.0.0.0"},         {"65535.0.0.1", "65535.0.0.1"},
      {"", "1.0.0.0"},        {"65536.0.0.0", "1.0.0.0"}, {"1.2.3.4.5", "1.0.0.0"}, {"1..2", "1.0.0.0"},
      {"1.2.x", "1.0.0.0"},   {"-1.0", "1.0.0.0"},        {"1.2.", "1.0.0.0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(FormatModuleVersion(in), out) << in;
  // The build stamps the project version it was configured with.
  EXPECT_EQ(GetModuleVersion(), FormatModuleVersion(NUVAREL_TEST_PROJECT_VERSION));
  EXPECT_NE(GetModuleVersion(), "1.0.0.0");
}

}  // namespace
}  // namespace base
