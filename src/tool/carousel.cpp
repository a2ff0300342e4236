/*
 * Fetches pictures over the network and chooses the logo that the start page shows.
 * DownloadPicture does the transfers for both DownloadCarouselImages and FetchAppDetail: the bytes
 * go to a .part file, must decode, and only then take the final name. App ids pass IsPackageName
 * before they enter a download path. Results go back through the CarouselImage entries or an
 * AppDetailResult, whose logo_path can then be given to AppLogoPicture.
 */
#include "src/tool/carousel.h"

#include <fmt/format.h>

#include "common/base/encoding.h"
#include "common/data/app_detail_fetcher.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/web_client/curl.h"
#include "common/web_client/winhttp.h"
#include "platform/files/fs.h"
#include "platform/ui/paint/image_cache.h"
#include "src/impl/installer_update.h"
#include "src/tool/disk_label.h"

namespace carousel {
namespace {

// The installer's "install-resources" temporary folder.
constexpr int32_t kInstallResourcesTemp = 2;
// Largest picture kept.
constexpr uint64_t kMaxPictureBytes = 16u << 20;

// Decodes the whole file only to learn whether that works, then frees the surface. The read is
// capped at 16 << 20 = 16777216 bytes, and a failed read counts as no picture.
bool IsPicture(std::u16string_view file) {
  std::string bytes;
  if (!platform::fs::ReadFile(file, &bytes, kMaxPictureBytes)) return false;
  std::string why;
  cairo_surface_t* surface = platform::ui::paint::DecodePicture(bytes, &why);
  if (surface == nullptr) return false;
  cairo_surface_destroy(surface);
  return true;
}

}  // namespace

std::optional<std::u16string> CarouselFolder(uint64_t channel_id, const std::string& app_id) {
  if (!app_id.empty() && !IsPackageName(app_id)) {
    LogCallSite("carousel: app id is not a package name")();
    return std::nullopt;
  }
  // Channel 77 with com.tide gives 77_com.tide, with an empty id 77_Nuvarel.
  const std::string name = fmt::format("{}_{}", channel_id, app_id.empty() ? std::string("Nuvarel") : app_id);
  return JoinPath(GetProductTempPath(kInstallResourcesTemp), base::Utf8ToWide(name));
}

bool InsideProductTemp(std::u16string_view folder) {
  const std::u16string product = StripDevicePrefix(JoinPath(GetMakerTempPath(false), u"Nuvarel"));
  const std::u16string normal = StripDevicePrefix(folder);
  // The size test excludes the product folder itself, so a caller that removes what passes cannot
  // remove that whole folder. Both sides lose their device prefix first, so that they are compared
  // in the same form.
  return normal.size() > product.size() && disk_label::RootContains(product, normal);
}

bool DownloadPicture(const std::string& url, std::u16string_view file, uint32_t timeout_ms,
                     const std::function<bool()>& stopped) {
  const std::u16string part = std::u16string(file) + u".part";
  // A .part left by an earlier run must not be taken for this transfer's data.
  platform::fs::Remove(part);
  bool ok = web_client::curl::DownloadFile(url, part, timeout_ms).TransferSucceeded();
  // What the first transport wrote is removed before the second writes to the same name.
  // timeout_ms limits only the first; the second is ended through stopped.
  if (!ok && !(stopped && stopped())) {
    platform::fs::Remove(part);
    // A stop ends the fallback's transfer too.
    ok = web_client::winhttp::Get(url, part, nullptr, {std::chrono::milliseconds(0), stopped}).TransferSucceeded();
  }
  // Only a picture that decodes reaches its final name.
  ok = ok && platform::fs::IsRegularFile(part) && IsPicture(part) && platform::fs::Rename(part, file);
  // Also reached when the decode or the rename fails, so no .part stays behind.
  if (!ok) platform::fs::Remove(part);
  return ok;
}

void DownloadCarouselImages(std::vector<CarouselImage>& images, uint64_t channel_id, const std::string& app_id,
                            std::stop_token stop) {
  const auto folder = CarouselFolder(channel_id, app_id);
  if (!folder) return;
  if (platform::fs::Exists(*folder) && InsideProductTemp(*folder)) platform::fs::RemoveAll(*folder);
  platform::fs::CreateDirectories(*folder);
  for (size_t i = 0; i < images.size() && !stop.stop_requested(); ++i) {
    auto& image = images[i];
    image.local_file = JoinPath(*folder, base::Utf8ToWide(fmt::format("carousel_{}.png", i)));
    platform::fs::Remove(image.local_file);
    const bool ok = DownloadPicture(image.url, image.local_file, 0, [&stop] { return stop.stop_requested(); });
    image.downloaded = ok && platform::fs::IsRegularFile(image.local_file) ? 1 : 0;
  }
}

AppDetailResult FetchAppDetail(const std::string& app_id, const std::function<bool()>& stopped, uint32_t timeout_ms) {
  AppDetailResult result;
  LogCallSite("FetchAppDetail start.")();
  if (app_id.empty() || app_id.starts_with("com.vuzizeri.install.")) {
    LogCallSite("FetchAppDetail return.")();
    return result;
  }
  if (!IsPackageName(app_id)) {
    LogCallSite("FetchAppDetail: app id is not a package name.")();
    return result;
  }
  // Lives until the function returns, so it covers the detail request and the logo's libcurl
  // transfer; the logo's fallback gets stopped as an argument.
  std::optional<web_client::curl::ScopedAbortCheck> abort;
  if (stopped) abort.emplace(stopped);
  const auto detail = GetAppDetail(app_id, timeout_ms);
  if (!detail) {
    LogCallSite("GetAppDetail failed.")();
    return result;
  }
  // Set before the logo is tried: a failed logo leaves the name and type valid and logo_path
  // empty.
  result.fetched = true;
  result.display_name = detail->app_name;
  result.app_type = detail->game_type;
  LogCallSite("FetchAppDetail display_name:{}")(result.display_name);
  const std::u16string logo =
      JoinPath(GetProductTempPath(kInstallResourcesTemp), base::Utf8ToWide(fmt::format("{}.png", app_id)));
  if (DownloadPicture(detail->downloader_icon, logo, timeout_ms, stopped)) {
    result.logo_path = logo;
  } else {
    LogCallSite("FetchAppDetail get icon failed.")();
  }
  return result;
}

std::u16string AppLogoPicture(bool use_outer_resource, const std::string& app_id, std::u16string_view logo_path) {
  if (use_outer_resource) {
    if (const auto path = GetInstallerResDir(app_id, "img/app_logo.png")) {
      LogCallSite("use temp logo. path {}")(base::WideToUtf8(*path));
      if (platform::fs::IsRegularFile(*path)) {
        LogCallSite("logo exist. use it")();
        return *path;
      }
      LogCallSite("warning. logo not exit. ec {}")(2);
    }
  }
  if (!logo_path.empty()) return std::u16string(logo_path);
  return u"img/sdk_wuk.png";
}

}  // namespace carousel
