#include "src/program_globals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/data/app_detail_fetcher.h"
#include "src/global_config.h"

extern char** environ;

namespace {

TEST(ProgramGlobals, UploadWorkerCount) {
  struct Case {
    uint32_t threads, workers;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {8, 4}, {128, 4}};
  for (const auto& c : cases) EXPECT_EQ(UploadWorkerCountFor(c.threads), c.workers) << c.threads;
  const uint32_t workers = UploadWorkerCount();
  EXPECT_TRUE(workers >= 2 && workers <= 4);
}

TEST(ProgramGlobals, AppStatusActions) {
  EXPECT_EQ(AppStatusActionMap().size(), 19u);
  struct Case {
    const char* status;
    std::optional<std::string> action;
  } cases[] = {
      {"active", "app_downloading"},     {"UnInstalling", "app_uninstalling"}, {"INIT", "app_download_start"},
      {"LaunchError", "app_launch_error"}, {"Active", std::nullopt},          {"unknown", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AppStatusToAction(c.status), c.action) << c.status;
}

TEST(ProgramGlobals, SecuritySoftwareCodes) {
  EXPECT_EQ(kSecuritySoftwareTypes().size(), 5u);
  struct Case {
    std::vector<std::u16string> products;
    int32_t code;
  } cases[] = {
      {{u"360安全卫士", u"火绒安全软件"}, 10010},
      {{u"360安全卫士", u"360杀毒"}, 10},  // one product's code counts once
      {{u"砚川卫士", u"金山毒霸", u"瑞星杀毒"}, 1101},
      {{u"Windows Defender"}, 0},
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SecuritySoftwareCode(c.products), c.code);
}

TEST(ProgramGlobals, ProxyVariablesAreRemoved) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy"}) {
    ASSERT_EQ(::setenv(name, "http://127.0.0.1:9", 1), 0);
  }
  RemoveProxyVariables();
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
  EXPECT_NE(std::getenv("no_proxy"), nullptr);  // only the proxies themselves go
  // What children inherit is the process environment itself.
  for (char** e = environ; *e; ++e) EXPECT_FALSE(std::string(*e).starts_with("https_proxy=")) << *e;
}

TEST(ProgramGlobals, BuiltOnceWithTheConfiguration) {
  EXPECT_TRUE(BuildProgramGlobals());
  EXPECT_TRUE(BuildProgramGlobals());
  EXPECT_EQ(&GlobalConfig::GetInstance(), &GlobalConfig::GetInstance());
  std::lock_guard lock(CpuSamplers().lock);
  EXPECT_TRUE(CpuSamplers().samplers.empty());
  std::lock_guard details(GetAppDetailCache().lock);
  EXPECT_TRUE(GetAppDetailCache().details.empty());
}

}  // namespace
