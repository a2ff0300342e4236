// The product's web API for one test: a test CA, a production and a test
// HTTPS server on 127.0.0.1, and deployment settings that name them as the
// web-API hosts and trust the CA. Make it before the test's first request
// (the settings are read once per process).
#pragma once

#include <filesystem>
#include <memory>

#include "testing/web_api_server/scoped_deployment.h"
#include "testing/web_api_server/test_ca.h"
#include "testing/web_api_server/web_api_server.h"

namespace testing_support {

class LocalWebApi {
 public:
  // Certificates and the settings file go into folder.
  explicit LocalWebApi(const std::filesystem::path& folder);

  bool ok() const { return ok_; }
  WebApiServer& production() { return *production_; }
  WebApiServer& test() { return *test_; }

 private:
  TestCa ca_;
  std::unique_ptr<WebApiServer> production_;
  std::unique_ptr<WebApiServer> test_;
  std::unique_ptr<ScopedDeployment> deployment_;
  bool ok_ = false;
};

}  // namespace testing_support
