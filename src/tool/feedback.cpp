/*
 * Takes the user to a support page or a configured link and puts the details support needs on the
 * clipboard. OpenFeedbackPage and OpenLinkWithDiagnosis are the two ways in; both can start a
 * diagnosis upload, whose key is copied together with the feedback code. BuildSupportPageUrl
 * gathers device, hardware and version facts into one encoded query string. Failures to open a
 * page are logged and not reported to the caller.
 */
#include "src/tool/feedback.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/base/encoding.h"
#include "common/base/module_version.h"
#include "common/base/process_security.h"
#include "common/base/process_util.h"
#include "common/base/system_info.h"
#include "common/deployment/deployment_settings.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/probes/display_adapters.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "platform/system/sysinfo.h"
#include "src/global_config.h"
#include "src/tool/diagnosis_upload.h"

namespace {

// Opens a link with the desktop's opener, without waiting for it.
void OpenWithShell(std::string_view url) {
  uint32_t exit_code = 0;
  const uint32_t error = base::ShellExecuteAndWait(base::Utf8ToWide(url), u"", &exit_code, false, u"", true, 0);
  if (error != 0) LogCallSite("open {} failed with {}")(url, error);
}

bool IsWebLink(std::string_view link) {
  auto starts_with = [&](std::string_view scheme) {
    if (link.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      // The cast is needed because std::tolower is undefined for negative char values, which UTF-8
      // bytes can be.
      if (std::tolower(static_cast<unsigned char>(link[i])) != scheme[i]) return false;
    }
    return true;
  };
  return starts_with("http://") || starts_with("https://");
}

const std::string& ClientVersion() {
  // Read on the first call and kept for the life of the process.
  static const std::string version = base::GetModuleVersion();
  return version;
}

// Keeps a field visibly filled where values are joined by "|".
std::string OrNull(std::string_view text) { return text.empty() ? std::string("null") : std::string(text); }

}  // namespace

std::string GetFeedbackCode() {
  // Only the exit code varies: 5 gives "code-5-d0-0-d1-0-d2-0-d3-0".
  return fmt::format("code-{}-d0-0-d1-0-d2-0-d3-0", GlobalConfig::GetInstance().exit_code());
}

void CopyDiagnosisInfoToClipboard(std::string_view diagnosis_key, std::string_view feedback_code) {
  // Three lines: the upload key, the channel id as an unsigned number, and the feedback code.
  const std::string text = fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", diagnosis_key,
                                       static_cast<uint32_t>(MultiInst::GetInstance().GetChannelId()), feedback_code);
  const std::u16string wide = base::Utf8ToWide(text);
  // A copy that fails leaves the user nothing to paste; the page and the
  // upload go on regardless.
  base::clipboard::CopyText(wide);
}

void OpenLinkWithDiagnosis(std::string_view link, bool with_diagnosis) {
  // The link comes from the server's configuration: only a web page is
  // opened, never a program or a local file.
  if (IsWebLink(link)) {
    OpenWithShell(link);
  } else {
    LogCallSite("not a web link, not opened: {}")(link);
  }
  // Independent of the link: a refused one still starts the upload and fills the clipboard.
  if (with_diagnosis) {
    const std::string key = StartDiagnosisUpload();
    CopyDiagnosisInfoToClipboard(key, GetFeedbackCode());
  }
}

void OpenFeedbackPage(bool with_diagnosis) {
  std::string info;
  if (with_diagnosis) {
    // The upload starts before the page opens, because its key becomes part of the URL. Without
    // diagnosis the feedback code takes that place and the clipboard is left alone.
    info = StartDiagnosisUpload();
    CopyDiagnosisInfoToClipboard(info, GetFeedbackCode());
  } else {
    info = GetFeedbackCode();
  }
  OpenWithShell(BuildSupportPageUrl(FarselClient::FarselDeviceId(), kFeedbackProductTag, info, "", ClientVersion()));
}

std::string JoinGraphicsAdapters(std::vector<std::string> names) {
  // std::unique drops only neighbouring duplicates, hence the sort: "B", "A", "B" becomes "A;B".
  // Two identical cards therefore appear once, and the order does not depend on enumeration.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return fmt::format("{}", fmt::join(names, ";"));
}

std::string GetClientInfo() {
  int32_t vendor = 0;
  std::string brand;
  base::GetCpuInfo(&vendor, &brand);
  std::vector<std::string> adapters;
  for (const auto& adapter : EnumDisplayAdapters()) adapters.push_back(base::WideToUtf8(adapter.description));
  const auto memory = platform::sysinfo::GetMemoryStatus();
  // Processor, adapters and memory in whole GiB. The shift rounds down, so 17,000,000,000 bytes
  // give 15; 0 means the memory status could not be read.
  return fmt::format("{}|{}|{}", brand, JoinGraphicsAdapters(std::move(adapters)),
                     memory ? memory->total_bytes >> 30 : 0);
}

std::string BuildSupportPageUrl(std::string_view device_id, std::string_view product_tag, std::string_view info,
                                std::string_view extra, std::string_view client_version) {
  const auto& page = deployment::Get().feedback_page;
  // The length test keeps the subtraction from wrapping around: "abcdef" gives "cdef", while an id
  // of four bytes or fewer is used whole.
  const std::string_view last4 = device_id.size() > 4 ? device_id.substr(device_id.size() - 4) : device_id;
  const std::string nickname = "隐士" + std::string(last4);
  // The quotation marks belong to the value and are encoded with it.
  const std::string avatar = fmt::format("\"https://{}/static/img/default-logo.png\"", page.static_host);
  // Six fields in fixed positions. With the empty extra text that OpenFeedbackPage passes, tag T
  // and info K give "T|K|null|null|null|0".
  const std::string custom_info =
      fmt::format("{}|{}|{}|null|null|{}", OrNull(product_tag), OrNull(info), OrNull(extra), 0);
  // Every value is encoded: hardware names, the info and the extra text could
  // otherwise end a value or add keys of their own.
  using base::UrlEncode;
  return fmt::format(
      "https://{}/feedback/{}?nickname={}&avatar={}&openid={}&clientInfo={}&clientVersion={}&osVersion={}"
      "&customInfo={}",
      page.host, kFeedbackProductId, UrlEncode(nickname), UrlEncode(avatar), UrlEncode(device_id),
      UrlEncode(GetClientInfo()), UrlEncode(client_version), UrlEncode("windows|" + base::GetOsVersionString()),
      UrlEncode(custom_info));
}
