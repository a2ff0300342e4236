/*
 * Both functions ignore their arguments and return a Response with only the error code set, so no
 * request is sent or file written.
 */
#include "src/web_api/second_transport.h"

namespace second_transport {

web_client::Response Post(const std::string&, const std::string&) {
  web_client::Response response;
  response.error_code = kSecondTransportMissing;
  return response;
}

web_client::Response Download(const std::string&, std::u16string_view) {
  web_client::Response response;
  response.error_code = kSecondTransportMissing;
  return response;
}

}  // namespace second_transport
