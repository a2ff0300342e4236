/*
 * Asks the web API whether a newer installer should take over, and fetches that installer to a
 * path built from its MD5. GetInstallerUpdateInfo posts the request body and hands the reply to
 * ParseInstallerPolicyReply; the download_url and md5 of the record are the kind of input
 * GetLatestInstaller takes. Both network paths try libcurl first and WinHTTP second, and take
 * their limits and the stop signal from the caller's RequestControl. The MD5 and a non-empty app
 * id are checked before they become folder names.
 */
#include "src/impl/installer_update.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/base/encoding.h"
#include "common/base/hash.h"
#include "common/base/module_version.h"
#include "common/data/web_api_url.h"
#include "common/env/multi_inst.h"
#include "common/env_info/env_info.h"
#include "common/log/logger.h"
#include "common/web_client/curl.h"
#include "common/web_client/winhttp.h"
#include "platform/files/fs.h"
#include "src/global_config.h"

namespace {

// A number of any kind or a boolean as a 32-bit integer; anything else
// throws the JSON library's type_error.
int32_t ReadInt32(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Unsigned values go first because is_number_integer is true for them too. Read as int64_t,
  // 18446744073709551615 would turn into -1 instead of saturating at 2147483647.
  if (v.is_number_integer() && v.is_number_unsigned()) {
    return static_cast<int32_t>(std::min<uint64_t>(v.get<uint64_t>(), std::numeric_limits<int32_t>::max()));
  }
  if (v.is_number_integer()) {
    return static_cast<int32_t>(std::clamp<int64_t>(v.get<int64_t>(), std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // NaN has to leave before the clamp: it compares false with both bounds, would pass through
    // unchanged, and has no defined conversion to an integer.
    if (std::isnan(d)) return 0;
    // Clamped while still a double, since casting an out-of-range double is undefined. 1e300 gives
    // 2147483647 and -2.5, already truncated, gives -2.
    return static_cast<int32_t>(
        std::clamp<double>(d, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  }
  throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
}

// Throws the same error 302 as ReadInt32, so a member of the wrong kind ends in the one catch of
// ParseInstallerPolicyReply.
std::string ReadJsonString(const nlohmann::json& v) {
  if (!v.is_string()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be string, but is ") + v.type_name(), &v);
  }
  return v.get<std::string>();
}

// Changes ASCII letters only, independent of the locale, which is all a hexadecimal digest needs.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

constexpr char16_t kInstallerFileName[] = u"NuvarelInstaller.exe";

// The error number a download gets when its file is not the one named.
constexpr int32_t kErrorMd5Mismatch = -1;

// A transfer that ended with the file itself: no error, a final 2xx.
bool Downloaded(const web_client::Response& response) {
  return response.TransferSucceeded() && response.http_code >= 200 && response.http_code < 300;
}

// The file's digest when it is not the expected one.
std::optional<std::string> Md5Mismatch(const std::u16string& path, const std::string& expected) {
  // Only the file's digest is lowered here, so expected must already be in lower case.
  std::string actual = Lower(base::FileMd5Hex(path));
  if (actual == expected) return std::nullopt;
  return actual;
}

}  // namespace

// Found by the JSON library when get<InstallerUpdateInfo>() runs. A missing member makes at()
// throw, which may leave info half filled; a caller must not use it then.
void from_json(const nlohmann::json& j, InstallerUpdateInfo& info) {
  info.need_update = ReadInt32(j.at("need_update"));
  info.policy_id = ReadInt32(j.at("policy_id"));
  info.supply_id = ReadInt32(j.at("supply_id"));
  info.download_url = ReadJsonString(j.at("download_url"));
  info.md5 = ReadJsonString(j.at("md5"));
}

std::string InstallerPolicyUrl() { return data::WebApiUrl("/pc_wuk/dider_get_downloader_policy"); }

std::string BuildInstallerPolicyBody() {
  // Worked out on the first request of the process and kept.
  static const std::string version = base::GetModuleVersion();
  // Each inner pair starts with a string, so the list becomes an object. Its keys are kept sorted,
  // and the text starts with enableNewPolicy whatever the order here.
  const nlohmann::json body = {{"env_info", base::BuildEnvInfo()},
                               {"report_data", GlobalConfig::GetInstance().install_source_text},
                               {"version", version},
                               {"enableNewPolicy", true}};
  // Install-source text that is not UTF-8 is replaced, never a reason to
  // throw out of the request.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<InstallerUpdateInfo> GetInstallerUpdateInfo(const web_api::RequestControl& control) {
  const std::string url = InstallerPolicyUrl();
  const std::string body = BuildInstallerPolicyBody();
  LogCallSite("self update req: {}")(body);
  web_client::Response response;
  {
    // The check refers to control and is needed for the libcurl call only, so the braces end it
    // there. The fallback gets control.stopped instead.
    web_client::curl::ScopedAbortCheck abort([&control] { return control.IsStopped(); });
    response = web_client::curl::PostJson(url, body, control.post_limits.connect_ms, control.post_limits.total_ms);
  }
  // An error status such as 502 also leads to the second try. After a stop nothing more is sent,
  // and the failed first response is reported below.
  if (!response.PostSucceeded() && !control.IsStopped()) {
    response = web_client::winhttp::Post(url, body, "", {std::chrono::milliseconds(0), control.stopped});
  }
  if (!response.PostSucceeded()) {
    LogCallSite("http request fail, error_code: {}, http_code: {}")(response.error_code, response.http_code);
    return std::nullopt;
  }
  LogCallSite("self update body: {}")(response.body);
  std::string json_error;
  auto info = ParseInstallerPolicyReply(response.body, &json_error);
  // Only a broken reply leaves a message. One whose msg is not SUCCESS gives no value without a
  // log line here.
  if (!json_error.empty()) LogCallSite("json parse fail, message: {}")(json_error);
  return info;
}

std::optional<InstallerUpdateInfo> ParseInstallerPolicyReply(const std::string& body, std::string* json_error) {
  // Cleared first, so that a message left from an earlier call is not taken for an error of this
  // one.
  json_error->clear();
  try {
    const nlohmann::json reply = nlohmann::json::parse(body);
    // A reply that is no object, or has no msg, throws here and is reported through the catch.
    if (ReadJsonString(reply.at("msg")) != "SUCCESS") return std::nullopt;
    return reply.at("data").get<InstallerUpdateInfo>();
  } catch (const nlohmann::json::exception& e) {
    *json_error = e.what();
    return std::nullopt;
  }
}

bool IsMd5Text(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// One pass with part_start true at the beginning and after each dot, where only a letter may
// follow. That letter counts the part, so "com.x_1" ends with two parts.
bool IsPackageName(std::string_view text) {
  size_t parts = 0;
  bool part_start = true;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (c == '.') {
      if (part_start) return false;  // empty part
      part_start = true;
      continue;
    }
    if (part_start) {
      if (!letter) return false;
      ++parts;
      part_start = false;
    } else if (!letter && !digit && c != '_') {
      return false;
    }
  }
  // A trailing dot or empty text leaves part_start true, and "com" has a single part; all of these
  // are refused here.
  return !part_start && parts >= 2;
}

std::optional<std::u16string> GetLatestInstaller(const std::string& url, const std::string& md5,
                                                 const web_api::RequestControl& control) {
  // Both come from the server: the MD5 becomes a folder name, the URL is
  // followed.
  if (!IsMd5Text(md5)) {
    LogCallSite("refused installer md5 as a folder name: {}")(md5);
    return std::nullopt;
  }
  if (!web_api::IsHttpUrl(url)) {
    LogCallSite("refused installer url (not http or https): {}")(url);
    return std::nullopt;
  }
  // The folder keeps the digest's letter case as received; comparisons use the lowered copy.
  const std::u16string folder =
      JoinPath(JoinPath(GetProductTempPath(kTempProduct), u"install_update"), base::Utf8ToWide(md5));
  const std::u16string target = JoinPath(folder, kInstallerFileName);
  LogCallSite("expect target {}")(base::WideToUtf8(target));
  // Comes after both refusals, so refused input leaves no folder behind.
  platform::fs::CreateDirectories(folder);
  const std::string expected = Lower(md5);

  if (platform::fs::Exists(target)) {
    LogCallSite("target install exist")();
    const std::string actual = Lower(base::FileMd5Hex(target));
    if (actual == expected) {
      LogCallSite("target install md5 check success")();
      return target;
    }
    LogCallSite("target install md5 check failed {} {}")(actual, expected);
  }

  LogCallSite("download latest installer")();
  web_client::Response response;
  {
    web_client::curl::ScopedAbortCheck abort([&control] { return control.IsStopped(); });
    response = web_client::curl::DownloadFile(url, target, control.download_limits.total_ms,
                                              control.download_limits.connect_ms);
  }
  // A redirect that was not followed, or a file other than the one named,
  // is a failure of the first transport: the fallback has its try. What
  // is started next is exactly what the server named.
  for (int transport = 0; transport < 2; ++transport) {
    // Round 0 judges the libcurl response; round 1 replaces it with the fallback's, unless the
    // first was good or the caller has stopped.
    if (transport == 1) {
      if (Downloaded(response) || control.IsStopped()) break;
      response = web_client::winhttp::Get(url, target, nullptr, {std::chrono::milliseconds(0), control.stopped});
    }
    if (!Downloaded(response)) continue;
    if (const std::optional<std::string> actual = Md5Mismatch(target, expected)) {
      LogCallSite("downloaded installer md5 check failed {} {}")(*actual, expected);
      // Makes a complete transfer count as failed: Downloaded now answers false, so a wrong file
      // from libcurl starts the fallback, and a wrong one from the fallback ends in the removal
      // below.
      response.error_code = kErrorMd5Mismatch;
    }
  }
  if (!Downloaded(response)) {
    LogCallSite("http download fail, error_code: {}, http_code: {}")(response.error_code, response.http_code);
    // Also takes away an older file that failed its check, so no mismatching file is left to be
    // started.
    platform::fs::Remove(target);
    return std::nullopt;
  }
  return target;
}

std::optional<std::u16string> GetInstallerResDir(const std::string& app_id, const std::string& file_name) {
  // An empty id skips the check because IsPackageName would refuse it.
  if (!app_id.empty() && !IsPackageName(app_id)) {
    LogCallSite("refused app id as a folder name: {}")(app_id);
    return std::nullopt;
  }
  const std::u16string root = JoinPath(GetProductTempPath(kTempProduct), u"installer_res");
  return JoinPath(JoinPath(root, base::Utf8ToWide(app_id)), base::Utf8ToWide(file_name));
}
