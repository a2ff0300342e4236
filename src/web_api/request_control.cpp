/*
 * Recognises web URLs by their prefix alone; what follows the scheme is not examined.
 */
#include "src/web_api/request_control.h"

namespace web_api {

bool IsHttpUrl(std::string_view url) {
  auto starts = [url](std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace web_api
