/*
 * Checks the values kept under the product key and its subkeys, and the tests of the installed
 * image and client files, against hives and folders under a ScopedRoot. Most tests run a table of
 * cases: they clear what the last case left, store one combination of values, and compare what the
 * reader returns. Between them the cases fix which hive wins, which stored type is accepted and
 * what counts as absent. The version tests pass a recording function in place of a real sleep, so
 * that waits can be counted and the hives looked at between two writes.
 */
#include "common/env/product_values.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "common/env/mark_flag.h"
#include "common/env/multi_inst.h"
#include "platform/files/fs.h"
#include "platform/store/registry.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"

namespace {

using testing_support::WriteDword;

using testing_support::kProductKey;
const std::u16string kEnvKey = kProductKey + u"\\Env";

// Each test has its own root_, built with the fixture object and so before SetUp runs. MultiInst
// is one object for the whole process, which is why Init is called again for each test.
class ProductValues : public ::testing::Test {
 protected:
  void SetUp() override { MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\Program Files\\x.exe"); }
  MultiInst& inst() { return MultiInst::GetInstance(); }

  testing_support::ScopedRoot root_;
};

// Deletes the key with its subkeys from both hives, so that no case sees a value of the one
// before. The deletion must also succeed when the key does not exist, as happens after a case that
// stored nothing.
void Reset(const std::u16string& key) {
  EXPECT_TRUE(base::RegDeleteTree(HKEY_LOCAL_MACHINE, key));
  EXPECT_TRUE(base::RegDeleteTree(HKEY_CURRENT_USER, key));
}

// Writes the optional texts; nullptr leaves the value absent.
void PutStrings(const std::u16string& key, const std::u16string& name, const char16_t* machine, const char16_t* user) {
  // nullptr and an empty text are different cases: nullptr skips the write, while u"" stores a
  // value of length zero. A failed ASSERT leaves only this helper; the calling test goes on.
  Reset(key);
  if (machine) {
    ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, key, name, machine));
  }
  if (user) {
    ASSERT_TRUE(base::RegWriteString(HKEY_CURRENT_USER, key, name, user));
  }
}

TEST_F(ProductValues, MainVersionMatrix) {
  struct {
    const char16_t* machine;
    const char16_t* user;
    std::u16string version;
  } cases[] = {
      {u"5.10.1399.1196", u"6.0.0.0", u"5.10.1399.1196"},
      {u"5.10.1399.1196", nullptr, u"5.10.1399.1196"},
      {nullptr, u"5.10.1399.1196", u"5.10.1399.1196"},
      {u"1.0.0.0", u"5.10.1399.1196", u"5.10.1399.1196"},
      {nullptr, nullptr, u"1.0.0.0"},
      {u"", u"5.10.1399.1196", u""},
      {nullptr, u"", u""},
  };
  for (const auto& c : cases) {
    PutStrings(kProductKey, u"Version", c.machine, c.user);
    EXPECT_EQ(inst().GetMainVersion(), c.version)
        << (c.machine ? base::WideToUtf8(c.machine) : "-") << " / " << (c.user ? base::WideToUtf8(c.user) : "-");
  }
}

TEST_F(ProductValues, SetMainVersionWritesBothHivesAndVerifies) {
  std::vector<int> waits;
  // The sleeper returns at once, so the requested waits are recorded without being spent.
  auto sleeper = [&](std::chrono::milliseconds d) { waits.push_back(static_cast<int>(d.count())); };
  for (const std::u16string bad : {u"", u"1.0.0.0"}) {
    EXPECT_FALSE(inst().SetMainVersion(bad, true, sleeper));
    // The fallback "-" tells an absent value from an empty one, which matters here because one of
    // the refused versions is itself empty.
    EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u"-"), u"-");
    EXPECT_EQ(base::RegReadString(HKEY_CURRENT_USER, kProductKey, u"Version", u"-"), u"-");
  }
  EXPECT_TRUE(waits.empty());

  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u"5.0.0.0"));
  EXPECT_TRUE(inst().SetMainVersion(u"5.10.1399.1196", true, sleeper));
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u""), u"5.10.1399.1196");
  EXPECT_EQ(base::RegReadString(HKEY_CURRENT_USER, kProductKey, u"Version", u""), u"5.10.1399.1196");
  EXPECT_EQ(waits, std::vector<int>{500});
}

// The machine-wide value marks the engine installed, so it comes last: at
// the wait between the two writes (where a killed run stops) only the
// user's copy is there.
TEST_F(ProductValues, SetMainVersionWritesTheMachineValueLast) {
  // One snapshot of both hives for each wait, the machine value first in the pair. Exactly one is
  // expected, since an attempt that succeeds waits only between its two writes.
  std::vector<std::pair<std::u16string, std::u16string>> seen;
  auto sleeper = [&](std::chrono::milliseconds) {
    seen.emplace_back(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u"-"),
                      base::RegReadString(HKEY_CURRENT_USER, kProductKey, u"Version", u"-"));
  };
  EXPECT_TRUE(inst().SetMainVersion(u"5.10.1399.1196", true, sleeper));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, u"-");
  EXPECT_EQ(seen[0].second, u"5.10.1399.1196");
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u""), u"5.10.1399.1196");
}

// A process that cannot write HKEY_LOCAL_MACHINE.
void MakeMachineHiveReadOnly() {
  // The first write makes sure that the hive has a file whose permissions can be changed. The
  // closing check reports a run in which the change does not stop writing, where the failure tests
  // would prove nothing.
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Probe", u"x", u"y"));
  std::filesystem::permissions(platform::registry::HiveFile(HKEY_LOCAL_MACHINE),
                               std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  ASSERT_FALSE(base::RegWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Probe", u"x", u"z"));
}

// The version counts as written only when HKEY_LOCAL_MACHINE holds it: the
// copy in HKEY_CURRENT_USER, which the reader falls back on, is not enough.
TEST_F(ProductValues, SetMainVersionFailsWhenTheMachineHiveIsNotWritten) {
  struct {
    const char16_t* machine;  // before; nullptr: absent
  } cases[] = {{nullptr}, {u"1.0.0.0"}, {u"5.0.0.0"}};
  for (const auto& c : cases) {
    // A new root for each case, so that the read-only hive of one case does not carry over into
    // the next.
    testing_support::ScopedRoot root;
    if (c.machine) {
      ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", c.machine));
    }
    // The starting value has to be stored before this call, since no write to the machine hive
    // succeeds after it.
    MakeMachineHiveReadOnly();
    std::vector<int> waits;
    auto sleeper = [&](std::chrono::milliseconds d) { waits.push_back(static_cast<int>(d.count())); };
    EXPECT_FALSE(inst().SetMainVersion(u"5.10.1399.1196", true, sleeper));
    EXPECT_EQ(waits, std::vector<int>(6, 500));  // three attempts, each waiting inside and after
    // The user's copy is written before the machine's, so it stays behind even though the call
    // reports failure.
    EXPECT_EQ(base::RegReadString(HKEY_CURRENT_USER, kProductKey, u"Version", u""), u"5.10.1399.1196");
    waits.clear();
    EXPECT_FALSE(inst().SetMainVersion(u"5.10.1399.1196", false, sleeper));
    // With false as the second argument there is one attempt instead of three: one wait between
    // the writes and one after, two in all.
    EXPECT_EQ(waits, std::vector<int>(2, 500));
  }
}

TEST_F(ProductValues, SetClientTypeLeavesTheUserHiveAloneWhenTheMachineWriteFails) {
  MakeMachineHiveReadOnly();
  EXPECT_FALSE(SetClientType(3));
  // 77 is the fallback for an absent value, so getting it back shows that the user hive was not
  // written.
  EXPECT_EQ(base::RegReadQword(HKEY_CURRENT_USER, kProductKey, u"ClientType", 77), 77u);
}

// A REG_DWORD is passed over and the default stays. A REG_QWORD is cut to its low 32 bits and read
// as signed, so 2^32 + 5 gives 5 and 0xfffffffe gives -2.
TEST_F(ProductValues, ChannelIdIsTheLow32BitsOfAQword) {
  EXPECT_EQ(inst().GetChannelId(), 2100100046);
  ASSERT_TRUE(WriteDword(HKEY_LOCAL_MACHINE, kProductKey, u"ChannelId", 7));
  EXPECT_EQ(inst().GetChannelId(), 2100100046);
  ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"ChannelId", (uint64_t{1} << 32) | 5));
  EXPECT_EQ(inst().GetChannelId(), 5);
  ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"ChannelId", 0xfffffffeu));
  EXPECT_EQ(inst().GetChannelId(), -2);
}

// The user's value is passed over when its low 32 bits read as -1, so 0xffffffff and 2^64 - 1 both
// fall through to the machine's 4. Zero is a real type and ends the search: user 0 with machine 4
// gives 0. The high half is dropped, so 7 * 2^32 + 6 gives 6.
TEST_F(ProductValues, ClientTypeFromUserThenMachine) {
  constexpr uint64_t kAbsent = 0xabcdef;  // marker: leave the value out
  struct {
    uint64_t user, machine;
    int32_t type;
  } cases[] = {
      {2, 3, 2},
      {kAbsent, 3, 3},
      {0xffffffffu, 4, 4},
      {~uint64_t{0}, 4, 4},
      {kAbsent, kAbsent, -1},
      {0, 4, 0},
      {(uint64_t{7} << 32) | 6, kAbsent, 6},
  };
  for (const auto& c : cases) {
    Reset(kProductKey);
    if (c.user != kAbsent) {
      ASSERT_TRUE(base::RegWriteQword(HKEY_CURRENT_USER, kProductKey, u"ClientType", c.user));
    }
    if (c.machine != kAbsent) {
      ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"ClientType", c.machine));
    }
    EXPECT_EQ(GetClientType(), c.type) << c.user << "/" << c.machine;
  }
}

// The int32_t is widened with its sign, so -1 is stored as 2^64 - 1 in both hives and not as
// 0xffffffff.
TEST_F(ProductValues, SetClientTypeWidensWithSign) {
  EXPECT_TRUE(SetClientType(-1));
  EXPECT_EQ(base::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"ClientType", 0), ~uint64_t{0});
  EXPECT_EQ(base::RegReadQword(HKEY_CURRENT_USER, kProductKey, u"ClientType", 0), ~uint64_t{0});
  EXPECT_TRUE(SetClientType(9));
  EXPECT_EQ(GetClientType(), 9);
}

// A REG_QWORD of exactly 1 in either hive turns api_debug_mode on, and a user value of 2 does not
// block a machine value of 1. All 64 bits count here, unlike for the channel id and the client
// type: 2^32 + 1 leaves the switch off although its low half is 1.
TEST_F(ProductValues, Switches) {
  struct {
    uint64_t user, machine;  // 99: absent
    bool api_debug;
  } cases[] = {
      {99, 99, false}, {1, 99, true}, {99, 1, true}, {2, 1, true}, {0, 0, false}, {(uint64_t{1} << 32) | 1, 99, false},
  };
  for (const auto& c : cases) {
    Reset(kProductKey);
    if (c.user != 99) {
      ASSERT_TRUE(base::RegWriteQword(HKEY_CURRENT_USER, kProductKey, u"api_debug_mode", c.user));
    }
    if (c.machine != 99) {
      ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"api_debug_mode", c.machine));
    }
    EXPECT_EQ(inst().IsApiDebugMode(), c.api_debug) << c.user << "/" << c.machine;
  }
  Reset(kProductKey);
  // The right number in the wrong type: a REG_DWORD of 1 leaves the switch off.
  ASSERT_TRUE(WriteDword(HKEY_CURRENT_USER, kProductKey, u"api_debug_mode", 1));
  EXPECT_FALSE(inst().IsApiDebugMode());

  EXPECT_FALSE(IsFarselDebugEnabled());
  // The user's 1 alone leaves this switch off; it turns on once HKEY_LOCAL_MACHINE holds 1.
  ASSERT_TRUE(base::RegWriteQword(HKEY_CURRENT_USER, kProductKey, u"DEV_enable_farsel_debug", 1));
  EXPECT_FALSE(IsFarselDebugEnabled());
  ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"DEV_enable_farsel_debug", 1));
  EXPECT_TRUE(IsFarselDebugEnabled());
}

// The id comes in as UTF-8 and is stored as UTF-16, so the three bytes e4 b8 ad become the single
// unit 4e2d. An empty id is accepted and stored as an empty value, not left out.
TEST_F(ProductValues, ExperimentIdIsStoredInTheMachineHive) {
  EXPECT_TRUE(inst().SetExperimentId("exp-\xe4\xb8\xad"));
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"ExperimentId", u"-"), u"exp-\u4e2d");
  EXPECT_TRUE(inst().SetExperimentId(""));
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"ExperimentId", u"-"), u"");
}

// The machine value comes first, but an empty text counts as no value here, just as
// "DEFAULT_VALUE" does: an empty machine value lets the user's abc through, whereas the main
// version would stop at it. Kind 2 of the stored identifiers reads the same name, so both readers
// must agree in each case.
TEST_F(ProductValues, EnvironmentValues) {
  struct {
    const char16_t* machine;
    const char16_t* user;
    std::string value;
  } cases[] = {
      {u"DEFAULT_VALUE", u"abc", "abc"}, {nullptr, nullptr, ""}, {u"", u"abc", "abc"}, {u"m", u"u", "m"},
      {nullptr, u"DEFAULT_VALUE", ""},   {u"", u"", ""},
  };
  for (const auto& c : cases) {
    PutStrings(kEnvKey, u"VPoDioa", c.machine, c.user);
    EXPECT_EQ(GetEnvValue(u"VPoDioa"), c.value);
    EXPECT_EQ(GetStoredOaid(2), c.value);
  }
  Reset(kEnvKey);
  // Kind k belongs to names[k - 1]. Each name gets its own text, "cipher1" to "cipher4", so that
  // two swapped names would show.
  const char16_t* names[] = {u"VWiDioa", u"VPoDioa", u"VMoDioa", u"VOPoDioa"};
  for (int kind = 1; kind <= 4; ++kind) {
    ASSERT_TRUE(
        base::RegWriteString(HKEY_LOCAL_MACHINE, kEnvKey, names[kind - 1], u"cipher" + std::u16string(1, u'0' + kind)));
  }
  for (int kind = 1; kind <= 4; ++kind) EXPECT_EQ(GetStoredOaid(kind), "cipher" + std::to_string(kind));
  // Kinds on either side of the range 1 to 4 give an empty text.
  EXPECT_EQ(GetStoredOaid(0), "");
  EXPECT_EQ(GetStoredOaid(5), "");

  EXPECT_EQ(GetMsSdkDownRet(), "");
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kEnvKey, u"MsSdkDownRet", u"ret=1"));
  EXPECT_EQ(GetMsSdkDownRet(), "ret=1");
}

// The time is read as a whole 64-bit number: 1700000000123 does not fit in 32 bits and must come
// back unchanged. An absent value and a REG_DWORD both give 0.
TEST_F(ProductValues, AppStoreLaunchTime) {
  const std::u16string client_key = kProductKey + u"\\Nuvarel";
  EXPECT_EQ(GetAppStoreLaunchTime(), 0u);
  ASSERT_TRUE(WriteDword(HKEY_CURRENT_USER, client_key, u"AppStoreLaunchTime", 5));
  EXPECT_EQ(GetAppStoreLaunchTime(), 0u);
  ASSERT_TRUE(base::RegWriteQword(HKEY_CURRENT_USER, client_key, u"AppStoreLaunchTime", 1700000000123ull));
  EXPECT_EQ(GetAppStoreLaunchTime(), 1700000000123ull);
}

// The state adds up bits: system.vhd counts 1 and data.vhd counts 2, so both together give 3. A
// data.vdi adds nothing, but with it alone the answer is 0 and not the -1 that stands for no image
// file. So system.vhd beside data.vdi gives 1.
TEST_F(ProductValues, ImageFileState) {
  const std::u16string image = inst().GetComponentRootPath(kComponentImage, false);
  struct {
    std::vector<std::u16string> files;
    int32_t state;
  } cases[] = {
      {{}, -1},
      {{u"data.vdi"}, 0},
      {{u"system.vdi", u"data.vdi"}, 0},
      {{u"data.vhd"}, 2},
      {{u"system.vhd"}, 1},
      {{u"data.vhd", u"system.vhd"}, 3},
      {{u"system.vhd", u"data.vdi"}, 1},
  };
  for (const auto& c : cases) {
    platform::fs::RemoveAll(image);
    ASSERT_TRUE(platform::fs::CreateDirectories(image));
    for (const auto& f : c.files) ASSERT_TRUE(platform::fs::WriteFileAtomic(image + u"\\" + f, "x"));
    EXPECT_EQ(inst().GetImageFileState(), c.state) << c.files.size();
  }
  // A missing folder gives the same -1 as an empty one.
  platform::fs::RemoveAll(image);
  EXPECT_EQ(inst().GetImageFileState(), -1);
  // A folder of the name counts as present.
  ASSERT_TRUE(platform::fs::CreateDirectories(image + u"\\data.vhd"));
  EXPECT_EQ(inst().GetImageFileState(), 2);
}

// Both NuvarelStore.exe and Nuvarel.exe must be in the client's bin folder; either one alone is
// not enough. Presence goes by name, so a folder called Nuvarel.exe passes as well.
TEST_F(ProductValues, ClientComplete) {
  EXPECT_FALSE(inst().IsClientComplete());  // no version registered
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey + u"\\Nuvarel", u"Version", u"5.1.0.0"));
  const std::u16string bin = inst().GetComponentBinPath(kComponentClient, true);
  struct {
    bool store, client, client_is_folder;
    bool complete;
  } cases[] = {
      {false, false, false, false}, {false, true, false, false}, {true, false, false, false},
      {true, true, false, true},    {true, true, true, true},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that a program left by the case before does not count.
    platform::fs::RemoveAll(bin);
    ASSERT_TRUE(platform::fs::CreateDirectories(bin));
    if (c.store) {
      ASSERT_TRUE(platform::fs::WriteFileAtomic(bin + u"\\NuvarelStore.exe", "MZ"));
    }
    if (c.client && c.client_is_folder) {
      ASSERT_TRUE(platform::fs::CreateDirectories(bin + u"\\Nuvarel.exe"));
    }
    if (c.client && !c.client_is_folder) {
      ASSERT_TRUE(platform::fs::WriteFileAtomic(bin + u"\\Nuvarel.exe", "MZ"));
    }
    EXPECT_EQ(inst().IsClientComplete(), c.complete) << c.store << c.client << c.client_is_folder;
  }
}

// A mark is on when its REG_QWORD in HKEY_CURRENT_USER is not zero: Set stores 1, a stored 7 reads
// as on too, and 0 reads as off. A REG_DWORD of 1 is not taken, and Set leaves the machine hive
// alone.
TEST_F(ProductValues, MarkFlagIsAQwordUnderTheMarkKey) {
  const std::u16string mark_key = kProductKey + u"\\Mark";
  MarkFlag flag(u"dider.sdk.desktop_link.mark");
  EXPECT_FALSE(flag.Get());
  EXPECT_TRUE(flag.Set());
  EXPECT_TRUE(flag.Get());
  EXPECT_EQ(base::RegReadQword(HKEY_CURRENT_USER, mark_key, u"dider.sdk.desktop_link.mark", 0), 1u);
  EXPECT_EQ(base::RegReadQword(HKEY_LOCAL_MACHINE, mark_key, u"dider.sdk.desktop_link.mark", 0), 0u);

  ASSERT_TRUE(WriteDword(HKEY_CURRENT_USER, mark_key, u"bugfix.switch.autostart.mark", 1));
  EXPECT_FALSE(MarkFlag(u"bugfix.switch.autostart.mark").Get());
  ASSERT_TRUE(base::RegWriteQword(HKEY_CURRENT_USER, mark_key, u"dider.sdk.mark", 0));
  EXPECT_FALSE(MarkFlag(u"dider.sdk.mark").Get());
  ASSERT_TRUE(base::RegWriteQword(HKEY_CURRENT_USER, mark_key, u"dider.sdk.mark", 7));
  EXPECT_TRUE(MarkFlag(u"dider.sdk.mark").Get());
}

}  // namespace
