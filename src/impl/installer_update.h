// Whether a newer installer should take over the run, and the pieces of the
// hand-over: the policy request, the download of the newer installer into a
// folder named after its MD5, the folder of the resources released for it,
// and the installer's own icon written as an .ico file.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/files/resources.h"
#include "src/web_api/request_control.h"

// The "data" object of the policy reply. Every member is required; numbers
// may be integers, floating (truncated toward zero, saturated) or booleans.
struct InstallerUpdateInfo {
  int32_t need_update = 0;  // not 0: a newer installer should take over
  int32_t policy_id = 0;
  int32_t supply_id = 0;
  std::string download_url;
  std::string md5;  // hexadecimal, either case
  bool operator==(const InstallerUpdateInfo&) const = default;
};

void from_json(const nlohmann::json& j, InstallerUpdateInfo& info);

// "/pc_wuk/dider_get_downloader_policy" on the web API.
std::string InstallerPolicyUrl();
// The request body: "enableNewPolicy" true, "env_info", "report_data" (the
// kept install-source text) and "version" (the installer's file version).
std::string BuildInstallerPolicyBody();

// Reads a policy reply body: the "data" record when "msg" is exactly
// "SUCCESS". A JSON error (no JSON, a member missing or of the wrong kind)
// gives no value and its message in json_error; a reply that is not a
// success gives no value and leaves json_error empty.
std::optional<InstallerUpdateInfo> ParseInstallerPolicyReply(const std::string& body, std::string* json_error);

// Asks the web API; absent when both transports fail, the reply is no
// JSON or not "SUCCESS", or "data" does not read. Failures are logged.
std::optional<InstallerUpdateInfo> GetInstallerUpdateInfo(const web_api::RequestControl& control = {});

// True for 32 hexadecimal digits, either case.
bool IsMd5Text(std::string_view text);
// True for a package name: dot-separated parts of ASCII letters, digits and
// "_", each starting with a letter, at least two parts.
bool IsPackageName(std::string_view text);

// The newer installer at "<temp>\install_update\<md5>\NuvarelInstaller.exe":
// a file already there is reused while its MD5 matches; otherwise it is
// downloaded (libcurl, then the second transport) and checked the same way.
// Absent when the MD5 is not 32 hex digits or the URL not http(s) (nothing
// requested), when both downloads fail, or when the download does not match
// (the file is deleted).
std::optional<std::u16string> GetLatestInstaller(const std::string& url, const std::string& md5,
                                                 const web_api::RequestControl& control = {});

// "<temp>\installer_res\<app id>\<file name>" (the folder is not created);
// an empty app id leaves its level out. Absent, with a log line, for an app
// id that is not a package name.
std::optional<std::u16string> GetInstallerResDir(const std::string& app_id, const std::string& file_name);

// The installer's icon group 101 as an .ico file at the stream's position.
void ReleaseIconResource(std::ostream& stream);
// The same for any module and group. An image whose icon resource is
// missing is left out: the header counts only the entries written, so the
// file stays a well-formed icon file. Answers the number of images written.
int ReleaseIconResource(std::ostream& stream, platform::resources::ModuleHandle module, uint16_t group);
