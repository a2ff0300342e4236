// The installing card's pictures and the start page's app logo, fetched in
// the background: the carousel pictures of the configuration into
// "<install-resources temp>\<channel>_<app id>\carousel_<i>.png", and the
// app's name, type and logo from the app detail. Every picture comes over
// the web client (certificates verified), is written to a sibling file,
// kept only when it decodes as a PNG or ICO picture, and then renamed into
// place. The app id becomes part of a path only after it passed as a
// package name; the carousel folder is removed only inside the product's
// temporary folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/data/app_detail_fetcher.h"
#include "src/global_config.h"

namespace carousel {

// "<temp kind 2>\<channel>_<app id>" ("Nuvarel" for an empty app id); none,
// logged, for an app id that is not a package name.
std::optional<std::u16string> CarouselFolder(uint64_t channel_id, const std::string& app_id);

// True when folder lies strictly inside the product's temporary folder.
bool InsideProductTemp(std::u16string_view folder);

// Downloads url into file: libcurl first (time-out_ms, 0 none), the second
// transport after a failure unless a stop was requested (a stop ends the
// second transport's transfer too; the caller ends libcurl's through a
// ScopedAbortCheck); the data lands in
// a sibling and replaces file only when it decodes as a picture. False
// leaves no file.
// `stopped` is asked from other threads too (empty: never stopped).
bool DownloadPicture(const std::string& url, std::u16string_view file, uint32_t timeout_ms,
                     const std::function<bool()>& stopped = {});

// The body of the carousel thread: empties and recreates the folder, then
// sets each picture's local file before its download and its downloaded
// flag after it. A refused app id downloads nothing (every flag stays 0, so
// the skin's own pictures are shown). A requested stop starts no further
// transfer (the caller aborts the running one, see ScopedAbortCheck).
void DownloadCarouselImages(std::vector<CarouselImage>& images, uint64_t channel_id, const std::string& app_id,
                            std::stop_token stop = {});

// What the start page learns of the app.
struct AppDetailResult {
  bool fetched = false;      // the detail came; the two fields below apply
  std::string display_name;  // the detail's app_name
  int32_t app_type = 0;      // the detail's game_type
  std::u16string logo_path;  // the downloaded logo; empty when none
};

// FetchAppDetail: nothing for an empty app id, the SDK's engine-only ids
// ("com.vuzizeri.install.") and ids that are not package names; otherwise
// the detail and its downloader icon as "<temp kind 2>\<app id>.png"
// (`timeout_ms` each, the detail's default 3000 ms). Both requests end as
// soon as `stopped` (asked from other threads too; empty: never) answers true.
AppDetailResult FetchAppDetail(const std::string& app_id, const std::function<bool()>& stopped = {},
                               uint32_t timeout_ms = kAppDetailTimeoutMs);

// LoadAppLogo: app_label's background. With the outer resources the
// installer resources' "img/app_logo.png" when it exists; else the fetched
// logo, else the skin's "img/sdk_wuk.png".
std::u16string AppLogoPicture(bool use_outer_resource, const std::string& app_id, std::u16string_view logo_path);

}  // namespace carousel
