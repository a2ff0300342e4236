// One libcurl easy handle, made when the holder is made and cleaned up when
// it goes.
#pragma once

#include <curl/curl.h>

namespace teemo {

class ScopedCurl {
 public:
  ScopedCurl() : curl_(curl_easy_init()) {}
  ~ScopedCurl() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }
  ScopedCurl(const ScopedCurl&) = delete;
  ScopedCurl& operator=(const ScopedCurl&) = delete;

  CURL* GetCurl() const { return curl_; }

 private:
  CURL* curl_;
};

}  // namespace teemo
