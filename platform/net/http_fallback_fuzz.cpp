// Fuzzes the url and proxy-list parsing of the second HTTP stack: a url
// (from a caller or a Location header), then a proxy list and a bypass list
// from the user's settings, split by new lines.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/http_fallback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\n');
  const std::string url = input.substr(0, first);
  const std::string rest = first == std::string::npos ? "" : input.substr(first + 1);
  const size_t second = rest.find('\n');
  const std::string proxy = rest.substr(0, second);
  const std::string bypass = second == std::string::npos ? "" : rest.substr(second + 1);
  namespace fb = platform::http_fallback;
  const auto cracked = fb::CrackUrl(url);
  fb::SelectProxy(proxy, bypass, cracked.value_or(fb::Url{false, "host", 80, "/"}));
  return 0;
}
