/*
 * Runs the rule operations against a store kept as a JSON file under a temporary root and compares
 * that file afterwards. A test seeds the store, calls an operation and reads the file back; where
 * nothing may change, the file's identity is compared as well. The root has to exist before
 * anything is seeded. Other tests check that the thread's COM state is the same after an operation
 * as before it, and that the installer's rule names the whole path of the running program, even a
 * very long one.
 */
#include "common/base/firewall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <tuple>

#include "platform/files/fs.h"
#include "platform/process/com.h"
#include "platform/process/process.h"
#include "platform/process/process_info.h"
#include "testing/scoped_root.h"

namespace base {
namespace {

namespace fw = platform::firewall;
namespace com = platform::com;
using nlohmann::json;
using testing_support::ScopedRoot;

// The same path twice: the operations take the UTF-16 form, the JSON store holds the UTF-8 form.
// Change both together.
constexpr char16_t kPath[] = u"C:\\Program Files\\Corvane\\NuvarelInstaller.exe";
constexpr char kPathUtf8[] = "C:\\Program Files\\Corvane\\NuvarelInstaller.exe";

std::filesystem::path StoreFile(const ScopedRoot& root) { return root.path() / "firewall" / "rules.json"; }

// Wraps the array in the {"rules": [...]} object that Stored() unwraps again.
void Seed(const ScopedRoot& root, const json& rules) {
  std::filesystem::create_directories(root.path() / "firewall");
  testing_support::WriteHostFile(StoreFile(root), json{{"rules", rules}}.dump());
}

json Stored(const ScopedRoot& root) {
  return json::parse(testing_support::ReadHostFile(StoreFile(root)), nullptr, false)["rules"];
}

// Identity of the store file: an untouched store keeps its inode and times.
std::tuple<ino_t, int64_t, int64_t> Inode(const std::filesystem::path& p) {
  struct stat st {};
  // A missing file gives all zeros, so a store that is absent both before and after compares as
  // unchanged.
  if (::stat(p.c_str(), &st) != 0) return {0, 0, 0};
  // Replacing the file changes the inode, and rewriting it in place changes the times, so either
  // kind of write shows.
  return {st.st_ino, st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec,
          st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec};
}

// The complete rule that a fresh add must produce. The cases below also derive their damaged or
// customised rules from it.
const json kOurs = {{"name", "Nuvarel Installer"},
                    {"application_name", kPathUtf8},
                    {"action", 1},
                    {"direction", 1},
                    {"protocol", 256},
                    {"profiles", 0x7FFFFFFF},
                    {"enabled", true}};

// Another program's rule, as the store writes it.
const json other = {{"name", "Other App"}, {"application_name", "C:\\other.exe"},
                    {"action", 0},         {"direction", 2},
                    {"protocol", 6},       {"profiles", 1},
                    {"enabled", true}};

// Merge-patch semantics: a null value removes the member, any other value replaces or adds it.
// {"application_name", nullptr} therefore gives a rule without that member. The rule is taken by
// value, so the shared constants stay as they are.
json Patched(json rule, const json& changes) {
  rule.merge_patch(changes);
  return rule;
}

TEST(FirewallRuleTest, EnsureAddsRefreshesOrReplacesTheRule) {
  struct Case {
    const char* what;
    std::optional<json> seeded;  // nullopt: no store at all
    json expected;
    bool written;
  };
  // Array order is part of the expectation. A rule refreshed in place keeps its position and its
  // extra members, while a replaced one goes to the end without them: the locked rule seeded
  // before `other` comes back after it, and its description is gone.
  const Case cases[] = {
      {"no rule: a new enabled allow rule in all profiles", json::array({other}), json::array({other, kOurs}), true},
      {"no store yet", std::nullopt, json::array({kOurs}), true},
      {"same program and enabled: nothing is written", json::array({kOurs, other}), json::array({kOurs, other}), false},
      {"disabled: enabled, everything else kept",
       json::array({Patched(
           kOurs, {{"enabled", false}, {"action", 0}, {"direction", 2}, {"profiles", 2}, {"description", "kept"}})}),
       json::array({Patched(kOurs, {{"action", 0}, {"direction", 2}, {"profiles", 2}, {"description", "kept"}})}),
       true},
      {"another path: the path is updated in place",
       json::array({Patched(kOurs, {{"application_name", "D:\\old\\NuvarelInstaller.exe"}, {"grouping", "g"}})}),
       json::array({Patched(kOurs, {{"grouping", "g"}})}), true},
      {"path differs only in case: still updated",
       json::array({Patched(kOurs, {{"application_name", "c:\\program files\\corvane\\nuvarelinstaller.exe"}})}),
       json::array({kOurs}), true},
      {"no application name: set", json::array({Patched(kOurs, {{"application_name", nullptr}})}), json::array({kOurs}),
       true},
      {"another path that cannot be written: replaced by a new rule",
       json::array(
           {Patched(kOurs, {{"application_name", "D:\\old.exe"}, {"locked", true}, {"description", "x"}}), other}),
       json::array({other, kOurs}), true},
      {"rule name in other case is the same rule",
       json::array({Patched(kOurs, {{"name", "NUVAREL INSTALLER"}, {"enabled", false}})}),
       json::array({Patched(kOurs, {{"name", "NUVAREL INSTALLER"}})}), true},
  };
  for (const auto& c : cases) {
    // A fresh root for each case, so no rule carries over from the one before.
    ScopedRoot root;
    if (c.seeded) Seed(root, *c.seeded);
    // Taken after seeding, so that only a write by the operation itself can make a difference.
    const auto before = Inode(StoreFile(root));
    EnsureFirewallRule(kInstallerFirewallRuleName, kPath);
    EXPECT_EQ(Stored(root), c.expected) << c.what;
    // A change shows in the content; an unchanged rule must not even rewrite the file.
    if (!c.written) {
      EXPECT_EQ(Inode(StoreFile(root)), before) << c.what;
    }
  }
}

TEST(FirewallRuleTest, DeleteRemovesOnlyThatRule) {
  ScopedRoot root;
  Seed(root, json::array({other, kOurs}));
  DeleteFirewallRule(kInstallerFirewallRuleName);
  EXPECT_EQ(Stored(root), json::array({other}));

  const auto before = Inode(StoreFile(root));
  DeleteFirewallRule(kInstallerFirewallRuleName);  // none left: nothing changes
  EXPECT_EQ(Inode(StoreFile(root)), before);
  EXPECT_EQ(Stored(root), json::array({other}));

  // With no store at all, deleting must not create one.
  ScopedRoot empty;
  DeleteFirewallRule(kInstallerFirewallRuleName);
  EXPECT_FALSE(std::filesystem::exists(StoreFile(empty)));
}

TEST(FirewallRuleTest, AnUnreadableStoreIsLeftAlone) {
  ScopedRoot root;
  std::filesystem::create_directories(root.path() / "firewall");
  // The name is a number where a string is expected, which makes the whole store unreadable. Both
  // operations must then give up without writing, so the bytes are compared rather than the parsed
  // rules.
  testing_support::WriteHostFile(StoreFile(root), "{\"rules\": [{\"name\": 5}]}");
  EXPECT_FALSE(GetFirewallRules());
  EnsureFirewallRule(kInstallerFirewallRuleName, kPath);
  DeleteFirewallRule(kInstallerFirewallRuleName);
  EXPECT_EQ(testing_support::ReadHostFile(StoreFile(root)), "{\"rules\": [{\"name\": 5}]}");
}

TEST(FirewallRuleTest, RunsInTheThreadsApartmentAndUndoesOnlyItsOwnInitialisation) {
  struct Case {
    com::Apartment before;
    int count_before;
  };
  // The three states a calling thread can be in. With no apartment the count must return to 0;
  // with either kind already entered it must stay at 1. An Uninitialize too many would take it to
  // 0 and end the caller's apartment.
  const Case cases[] = {
      {com::Apartment::kNone, 0}, {com::Apartment::kSingleThreaded, 1}, {com::Apartment::kMultiThreaded, 1}};
  for (const auto& c : cases) {
    ScopedRoot root;
    if (c.before != com::Apartment::kNone) {
      ASSERT_TRUE(com::Succeeded(com::Initialize(c.before)));
    }
    EnsureFirewallRule(kInstallerFirewallRuleName, kPath);
    EXPECT_EQ(Stored(root), json::array({kOurs}));
    EXPECT_EQ(com::CurrentApartment(), c.before);
    EXPECT_EQ(com::InitializeCount(), c.count_before);
    DeleteFirewallRule(kInstallerFirewallRuleName);
    // The store remains after its last rule is deleted, now with an empty array.
    EXPECT_EQ(Stored(root), json::array());
    EXPECT_EQ(com::CurrentApartment(), c.before);
    EXPECT_EQ(com::InitializeCount(), c.count_before);
    // Balances the Initialize made by this test, so the next case starts with no apartment.
    if (c.before != com::Apartment::kNone) com::Uninitialize();
  }
}

// Also run on its own in a child process by the next test, which selects it by name; renaming it
// means changing that filter too.
TEST(FirewallRuleTest, TheInstallerRuleNamesThisExecutable) {
  const auto rules = InstallerFirewallRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules.begin()->first, u"Nuvarel Installer");
  EXPECT_EQ(rules.begin()->second, platform::process_info::ExecutablePath());
}

TEST(FirewallRuleTest, AnExecutablePathLongerThan260IsNamedWhole) {
  // This test program run again from a folder deep enough to pass 260
  // characters: there the rule above must still name the whole path.
  ScopedRoot root;
  // Grows the path by 60-letter folders, since a single name of 300 characters would exceed the
  // usual limit of 255 bytes for one path component.
  std::filesystem::path dir = root.path();
  while (dir.string().size() < 300) dir /= std::string(60, 'd');
  std::filesystem::create_directories(dir);
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto copy = dir / self.filename();
  std::error_code ec;
  // A symbolic link would not do, because /proc/self/exe resolves to the link's target, the short
  // path. A hard link is a real second name for the program, but it cannot cross file systems,
  // hence the copy as fallback.
  std::filesystem::create_hard_link(self, copy, ec);
  if (ec) {
    ASSERT_TRUE(std::filesystem::copy_file(self, copy));
  }
  // Measured in Windows form, as that is the form the rule stores.
  ASSERT_GT(platform::fs::ToWindowsPath(copy).size(), 260u);

  auto child = platform::process::Spawn(
      copy, {copy.string(), "--gtest_filter=FirewallRuleTest.TheInstallerRuleNamesThisExecutable"});
  ASSERT_TRUE(child);
  // Starts as a failure, so a code that was not filled in cannot pass for success.
  uint32_t code = 1;
  ASSERT_EQ(child->Wait(std::chrono::seconds(120), &code), platform::process::WaitResult::kExited);
  EXPECT_EQ(code, 0u);
}

// A repeated request for the same apartment succeeds with kSFalse and still counts, while a
// request for the other kind is refused and does not. Three calls therefore leave a count of 2,
// and two Uninitialize calls bring the thread back to none, after which the other kind can be
// entered.
TEST(ComApartmentTest, KeepsTheFirstApartmentAndCountsInitialisations) {
  EXPECT_EQ(com::Initialize(com::Apartment::kSingleThreaded), com::kSOk);
  EXPECT_EQ(com::Initialize(com::Apartment::kSingleThreaded), com::kSFalse);
  EXPECT_EQ(com::Initialize(com::Apartment::kMultiThreaded), com::kRpcEChangedMode);
  EXPECT_EQ(com::InitializeCount(), 2);
  com::Uninitialize();
  com::Uninitialize();
  EXPECT_EQ(com::CurrentApartment(), com::Apartment::kNone);
  EXPECT_EQ(com::Initialize(com::Apartment::kMultiThreaded), com::kSOk);
  com::Uninitialize();
}

}  // namespace
}  // namespace base
