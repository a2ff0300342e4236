// The result of every HTTP transfer of the installer.
#pragma once

#include <cstdint>
#include <string>

namespace web_client {

struct Response {
  std::string body;        // reply body as received; empty for downloads and uploads
  std::string header;      // raw header lines in arrival order, every block of a redirect chain
  int32_t http_code = 0;   // status of the last response; 0 when none came
  int32_t error_code = 0;  // transport error (libcurl code, errno, ...); 0 when none

  // A post succeeded: status below 400, no transport error, a body.
  bool PostSucceeded() const { return http_code < 400 && error_code == 0 && !body.empty(); }
  // A file download or upload succeeded: status below 400, no transport error.
  bool TransferSucceeded() const { return http_code < 400 && error_code == 0; }
};

}  // namespace web_client
