// Install-source texts of any shape: the extra information, the apk channel,
// the merged report information and every command are composed without an
// escape, and the report information is always a JSON object.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "src/global_config.h"
#include "src/tool/launch_market.h"

namespace {
char root[] = "/tmp/nuvarel-fuzz-XXXXXX";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The commands ask whether the engine is installed: an empty machine of
  // their own, never the user's.
  if (!mkdtemp(root)) return 1;
  setenv("NUVAREL_ROOT", root, 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  config.install_source_text.assign(reinterpret_cast<const char*>(data), size);
  GetExtraInfo();
  GetApkChannel();
  const nlohmann::json report = nlohmann::json::parse(GetReportInfo(), nullptr, false);
  if (!report.is_object() || !report.contains("is_relate_engine")) __builtin_trap();
  const std::string commands[] = {BuildInstallAppCommand(true), BuildCallAppCommand(), BuildWindowActiveCommand(),
                                  BuildOpenDeviceCheckCommand()};
  for (const std::string& command : commands) {
    if (!command.starts_with("nuvarel://")) __builtin_trap();
  }
  return 0;
}
