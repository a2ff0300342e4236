// Install sources on arbitrary text (the web API's reply, resource 109 and
// the "--from-source" option): reading, merging and turning them into the
// run's configuration never fail other than by the JSON library's
// exception, and a configuration that was read writes a text that reads
// back to the same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "src/global_config.h"
#include "src/install_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first NUL separates the source from the "--from-source" text.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string source = input.substr(0, nul);
  const std::string from_source = nul == std::string::npos ? std::string() : input.substr(nul + 1);

  nlohmann::json document;
  try {
    document = ParseInstallSource(source);
  } catch (const nlohmann::json::exception&) {
    document = nullptr;
  }
  try {
    MergeInstallSource(document, ParseInstallSource(from_source));
  } catch (const nlohmann::json::exception&) {
  }
  InstallConfig config;
  try {
    from_json(document, config);
    (void)document.dump();
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  const nlohmann::json written = config;
  InstallConfig again;
  try {
    from_json(written, again);
  } catch (const nlohmann::json::exception&) {
    std::abort();  // what we wrote must read back
  }
  if (nlohmann::json(again) != written) std::abort();
  (void)GetInstallSourceToken(std::u16string(source.begin(), source.end()));
  return 0;
}
