#include "farsel_sdk/src/report/farsel_client.h"

#include "farsel_sdk/src/report/client/active_config.h"
#include "farsel_sdk/src/report/client/guid.h"
#include "farsel_sdk/src/report/utils/farselutils.h"

namespace Farsel {

FarselConfig& MutableActiveConfig() {
  static FarselConfig config;
  return config;
}

}  // namespace Farsel

const FarselConfig& FarselClient::config() { return Farsel::MutableActiveConfig(); }

std::string FarselClient::NewGuidString() { return Farsel::NewGuidStringFrom(&Farsel::KernelRandom); }

const std::string& FarselClient::FarselSessionId() {
  static const std::string session_id = NewGuidString();
  return session_id;
}

const std::string& FarselClient::GetProcessName() {
  static const std::string name = utils::WideToUtf8(utils::GetExeFileName());
  return name;
}
