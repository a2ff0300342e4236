/*
 * Checks the store client's switches by filling the hives directly and comparing what the getters
 * return, then by calling the setter and reading the registry back. A Stored says what one hive
 * holds and Put writes it, so the table can name absent values and both number types in the same
 * way.
 */
#include "common/env/settings_switch.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/base/registry.h"
#include "common/env/mark_flag.h"
#include "common/env/multi_inst.h"
#include "platform/store/registry.h"
#include "testing/scoped_root.h"

namespace base {
namespace {

// Spelled out and not asked of MultiInst, so the tests also fix the path that Init with "Nuvarel"
// must lead to.
const std::u16string kStoreKey = u"SOFTWARE\\Corvane\\Nuvarel\\Settings\\NuvarelStore";

// Goes through the platform key, because the value has to be stored with the type that the getters
// refuse: the four raw bytes are written as REG_DWORD.
bool WriteDword(RegRoot root, std::u16string_view name, uint32_t value) {
  platform::registry::Key k;
  if (platform::registry::CreateKey(root, kStoreKey, platform::registry::KEY_ALL_ACCESS, &k) != 0) return false;
  return k.SetValue(name, platform::registry::REG_DWORD,
                    std::string_view(reinterpret_cast<const char*>(&value), sizeof(value))) == 0;
}

// The fixture holds no root; each test builds its own ScopedRoot before it writes to the registry.
class SettingsSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override { MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\Program Files\\x.exe"); }
};

// What a hive holds for the switch: nothing, a REG_QWORD or a REG_DWORD.
struct Stored {
  std::optional<uint64_t> qword;
  std::optional<uint32_t> dword;
};

const Stored kNone{std::nullopt, std::nullopt};
Stored Qword(uint64_t v) { return {v, std::nullopt}; }
Stored Dword(uint32_t v) { return {std::nullopt, v}; }

void Put(RegRoot root, std::u16string_view name, const Stored& s) {
  if (s.qword) {
    ASSERT_TRUE(RegWriteQword(root, kStoreKey, name, *s.qword));
  }
  if (s.dword) {
    ASSERT_TRUE(WriteDword(root, name, *s.dword));
  }
}

TEST_F(SettingsSwitchTest, SwitchesReadTheLow32BitsOfAQwordFromTheirOwnHive) {
  struct Case {
    const char* what;
    Stored machine;
    Stored user;
    int32_t auto_start;
    int32_t pre_download;
  };
  const Case cases[] = {
      {"absent", kNone, kNone, 1, 1},
      {"a REG_DWORD is not read", Dword(0), Dword(0), 1, 1},
      {"zero", Qword(0), Qword(0), 0, 0},
      {"2^32 + 1 reads 1", Qword((1ull << 32) + 1), Qword((1ull << 32) + 1), 1, 1},
      {"all low bits set", Qword(0xFFFFFFFFull), Qword(0xFFFFFFFFull), -1, -1},
      {"each reads only its own hive", kNone, Qword(0), 1, 0},
      {"pre-download ignores the machine hive", Qword(0), kNone, 0, 1},
  };
  // Each hive gets its value under both switch names, so a getter that looked in the wrong hive
  // would show. With only the user's 0 stored, auto-start keeps its default 1 while pre-download
  // gives 0.
  for (const auto& c : cases) {
    testing_support::ScopedRoot root;
    Put(HKEY_LOCAL_MACHINE, u"AppStoreAutoStartSwitch", c.machine);
    Put(HKEY_LOCAL_MACHINE, u"PreDownloadSwitch", c.machine);
    Put(HKEY_CURRENT_USER, u"AppStoreAutoStartSwitch", c.user);
    Put(HKEY_CURRENT_USER, u"PreDownloadSwitch", c.user);
    EXPECT_EQ(GetAppStoreAutoStartSwitch(), c.auto_start) << c.what;
    EXPECT_EQ(GetPreDownloadSwitch(), c.pre_download) << c.what;
  }
}

TEST_F(SettingsSwitchTest, SetWritesOneOrZeroAndMarksTheFirstWrite) {
  testing_support::ScopedRoot root;
  const std::u16string mark_key = u"SOFTWARE\\Corvane\\Nuvarel\\Mark";
  EXPECT_FALSE(MarkFlag(u"bugfix.switch.autostart.mark").Get());
  // Only 1 is stored as 1; 2 and -1 become 0. The closing 1 shows that the switch can be turned on
  // again after it was off.
  const std::pair<int32_t, uint64_t> cases[] = {{2, 0}, {1, 1}, {0, 0}, {-1, 0}, {1, 1}};
  bool first = true;
  for (const auto& [on, stored] : cases) {
    EXPECT_TRUE(SetAppStoreAutoStartSwitch(on));
    EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kStoreKey, u"AppStoreAutoStartSwitch", 99), stored) << on;
    EXPECT_TRUE(MarkFlag(u"bugfix.switch.autostart.mark").Get());
    if (first) {
      // A flag that is already set is left as it is by later calls.
      ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, mark_key, u"bugfix.switch.autostart.mark", 7));
      first = false;
    }
    // 7 still reads as set but differs from the 1 that Set stores, so a repeated Set would show
    // here.
    EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, mark_key, u"bugfix.switch.autostart.mark", 0), 7u);
  }
  EXPECT_EQ(ClientSettingsDefaults().size(), 16u);
  EXPECT_EQ(AutoStartDefaults().size(), 2u);
}

}  // namespace
}  // namespace base
