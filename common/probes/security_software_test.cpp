/*
 * Checks the summing of product codes, the recognition of the store program, and the way a stored
 * sum is read, cached and overwritten. The cache belongs to the process and outlives a test's
 * registry root, so the detection test reads the registry directly instead of calling
 * GetSecuritySoftwareType.
 */
#include "common/probes/security_software.h"

#include <gtest/gtest.h>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/probes/env_probe.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"

namespace {

using testing_support::kProductKey;

// Codes occupy separate decimal digits, so the sum shows which families were found: 10 + 10000 =
// 10010.
TEST(SecuritySoftware, ProductNamesSumOneCodePerFamily) {
  struct {
    const char* name;
    std::vector<std::u16string> products;
    int32_t want;
  } cases[] = {
      {"two products of one family count once", {u"360安全卫士", u"360杀毒"}, 10},
      {"two families", {u"360杀毒", u"火绒安全软件"}, 10010},
      {"every family", {u"砚川卫士", u"360", u"金山毒霸", u"瑞星杀毒", u"火绒"}, 11111},
      {"unknown products add nothing", {u"Windows Defender"}, 0},
      {"no products", {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SumSecurityProductCodes(c.products), c.want) << c.name;
}

// The match is a substring test: a suffix such as ".old" is accepted, while a name without ".exe"
// is not.
TEST(SecuritySoftware, OnlyTheStoreExecutableDetects) {
  struct {
    std::u16string exe;
    bool store;
  } cases[] = {
      {u"NuvarelStore.exe", true},      {u"nuvarelstore.exe", true}, {u"NuvarelStore.exe.old", true},
      {u"NuvarelInstaller.exe", false}, {u"NuvarelStore", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStoreExecutable(c.exe), c.store);
}

TEST(SecuritySoftware, FirstStoredValueIsKeptForTheProcess) {
  testing_support::ScopedRoot root;
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\Program Files\\x.exe");
  // Nothing stored: 0, and read again on the next call.
  EXPECT_EQ(GetSecuritySoftwareType(), 0);
  // A string is the wrong type for this value, so it counts as nothing stored and is not cached.
  EXPECT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"SecuritySoftwareType", u"101"));
  EXPECT_EQ(ReadEnvProbe("security_software_type"), "0");
  EXPECT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"SecuritySoftwareType", 101));
  // This read puts 101 in the cache, which is why the 10 written next is not seen.
  EXPECT_EQ(ReadEnvProbe("security_software_type"), "101");
  EXPECT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"SecuritySoftwareType", 10));
  EXPECT_EQ(GetSecuritySoftwareType(), 101);
}

TEST(SecuritySoftware, DetectionStoresZeroWithoutASecurityCentre) {
  testing_support::ScopedRoot root;
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\Program Files\\x.exe");
  // An old sum is put in place first, to show that a detection that finds nothing replaces it.
  EXPECT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"SecuritySoftwareType", 110));
  EXPECT_TRUE(QueryAntiVirusProducts().empty());
  DetectSecuritySoftware();
  EXPECT_TRUE(base::RegHasQword(kProductKey, u"SecuritySoftwareType"));
  // The default of 99 differs from the expected 0, so a missing value could not pass for a stored
  // one.
  EXPECT_EQ(base::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"SecuritySoftwareType", 99), 0u);
}

}  // namespace
