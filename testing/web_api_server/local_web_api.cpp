/*
 * Makes the CA first, since both servers are built on its certificate files, and starts them
 * before the settings are written, because their ports are known only then. An earlier failure
 * leaves the deployment settings untouched.
 */
#include "testing/web_api_server/local_web_api.h"

#include <nlohmann/json.hpp>

namespace testing_support {

LocalWebApi::LocalWebApi(const std::filesystem::path& folder)
    : ca_(folder / "ca"),
      production_(std::make_unique<WebApiServer>(&ca_)),
      test_(std::make_unique<WebApiServer>(&ca_)) {
  if (!ca_.ok() || !production_->Start() || !test_->Start()) return;
  deployment_ = std::make_unique<ScopedDeployment>(
      folder / "deployment.json",
      nlohmann::json{{"extra_ca_bundle", ca_.ca_path().string()},
                     {"web_api", {{"production_host", production_->HostPort()}, {"test_host", test_->HostPort()}}}});
  ok_ = true;
}

}  // namespace testing_support
