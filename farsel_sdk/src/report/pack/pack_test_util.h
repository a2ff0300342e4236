// Test helpers of the SDK's packing and upload tests: the SDK pointed at the
// test collector's key pair with a fresh session key, and its log kept in
// the test's own root.
#pragma once

#include <filesystem>
#include <string>

#include "farsel_sdk/src/report/client/active_config.h"
#include "farsel_sdk/src/report/pack/session_key.h"
#include "farsel_sdk/src/report/utils/log/log.h"
#include "testing/fake_collector/collector_crypto.h"
#include "testing/scoped_root.h"

namespace pack_testing {

// The configured public key is the test pair's; the session key is made
// anew on the next packing, from the random source given.
inline void UseTestKeys(Farsel::RandomSource random = &Farsel::KernelRandom) {
  Farsel::MutableActiveConfig().report_public_key = fake_collector::KeyPair::ForProcess()->public_key_pem();
  Farsel::ProcessSessionKeys().ResetForTesting(random);
}

// The SDK log of this test process, in the root.
inline std::filesystem::path LogInRoot(const testing_support::ScopedRoot& root) {
  const std::filesystem::path path = root.path() / "farsel_report.log";
  Farsel::Logger::SetProcessLogPathForTesting(path.string());
  return path;
}

// What the SDK log holds so far (the log is shut down to write it out).
inline std::string LogText(const std::filesystem::path& path) {
  Farsel::ShutdownLog();
  return testing_support::ReadHostFile(path);
}

}  // namespace pack_testing
