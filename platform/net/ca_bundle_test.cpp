/*
 * Runs Bundle::Read over a table of paths that cannot give a usable bundle. Each case must still
 * return an object, whose error begins with the expected reason and whose AddTo refuses the store.
 */
#include "platform/net/ca_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using platform::ca_bundle::Bundle;

// What is no bundle file is refused with the reason, without waiting on a
// FIFO, and with nothing to add to a store.
TEST(CaBundle, ReadRefusesWhatIsNoBundleFile) {
  // The process id keeps test runs that share a temporary folder apart.
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("ca_bundle_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::ofstream big(dir / "big.pem", std::ios::binary);
    // One byte over the limit, the smallest size that must be refused.
    big << std::string(platform::ca_bundle::kMaxBytes + 1, 'x');
  }
  std::ofstream(dir / "text.pem") << "no certificate here\n";
  // Nothing opens this for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.pem").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* error;
  } cases[] = {
      {"missing", (dir / "missing.pem").string(), "cannot open it"},
      {"larger than the limit", (dir / "big.pem").string(), "it is larger than"},
      {"a folder", dir.string(), "it is not a regular file"},
      {"a FIFO", (dir / "fifo.pem").string(), "it is not a regular file"},
      {"no certificate", (dir / "text.pem").string(), "it holds no certificate"},
      {"no path", "", "no file is named"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bundle = Bundle::Read(c.path);
    ASSERT_NE(bundle, nullptr);
    EXPECT_FALSE(bundle->usable());
    // Searching backwards from position 0 matches only at the start, so the rest of the message
    // may vary.
    EXPECT_EQ(bundle->error().rfind(c.error, 0), 0u) << bundle->error();
    X509_STORE* store = X509_STORE_new();
    EXPECT_FALSE(bundle->AddTo(store));
    X509_STORE_free(store);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
