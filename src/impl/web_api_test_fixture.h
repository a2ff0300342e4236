// Test fixture for the job's web requests: a fresh root, the product
// environment, the program log, and production and test web-API hosts that
// are two local HTTPS servers trusted through the deployment settings.
#pragma once

#include <gtest/gtest.h>

#include <ios>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/machine/root_dir.h"
#include "testing/scoped_root.h"
#include "testing/web_api_server/scoped_deployment.h"
#include "testing/web_api_server/test_ca.h"
#include "testing/web_api_server/web_api_server.h"

namespace install_test {

class WebApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    ca_ = std::make_unique<testing_support::TestCa>(root_.path() / "ca");
    ASSERT_TRUE(ca_->ok());
    production_ = std::make_unique<testing_support::WebApiServer>(ca_.get());
    test_host_ = std::make_unique<testing_support::WebApiServer>(ca_.get());
    ASSERT_TRUE(production_->Start());
    ASSERT_TRUE(test_host_->Start());
    deployment_ = std::make_unique<testing_support::ScopedDeployment>(
        root_.path() / "deployment.json",
        nlohmann::json{
            {"extra_ca_bundle", ca_->ca_path().string()},
            {"web_api", {{"production_host", production_->HostPort()}, {"test_host", test_host_->HostPort()}}}});
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    Logger::GetInstance()->Start("web_request_test", std::ios_base::trunc);
  }

  // The whole log so far; stops the logger.
  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(Logger::GetInstance()->log_path());
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }

  static std::vector<nuvarel_report::RecordedEvent> Errors() {
    return nuvarel_report::Reporter::GetInstance()->EventsNamed("dt_error");
  }

  testing_support::ScopedRoot root_;
  std::unique_ptr<testing_support::TestCa> ca_;
  std::unique_ptr<testing_support::WebApiServer> production_;
  std::unique_ptr<testing_support::WebApiServer> test_host_;
  std::unique_ptr<testing_support::ScopedDeployment> deployment_;
};

}  // namespace install_test
