// The feedback actions of the message and feedback boxes: opening the
// support group's invite link or the product's feedback page, optionally
// with a diagnosis upload (diagnosis_upload.h) whose key, the channel and
// the run's result code are copied to the clipboard for the user to paste
// to support. Nothing here reports a failure to its caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The feedback page's product id and the product tag its link passes.
inline constexpr std::string_view kFeedbackProductId = "731905";
inline constexpr std::string_view kFeedbackProductTag = "nuvarel-install";

// "code-<exit code>-d0-0-d1-0-d2-0-d3-0" with the run's current exit code.
std::string GetFeedbackCode();

// "Diagnosis Path: <key>\nChannel Id: <channel>\n<code>" onto the clipboard.
// Failures (no clipboard, held by another program) are swallowed.
void CopyDiagnosisInfoToClipboard(std::string_view diagnosis_key, std::string_view feedback_code);

// Opens the support group's invite link in the desktop's browser (only
// http and https links are opened); with diagnosis, starts an upload and
// copies its key.
void OpenLinkWithDiagnosis(std::string_view link, bool with_diagnosis);

// Opens the product's feedback page. With diagnosis the page gets the
// diagnosis key (also copied to the clipboard), without it the feedback code.
void OpenFeedbackPage(bool with_diagnosis);

// "https://<feedback host>/feedback/731905?nickname=…&avatar=…&openid=…&
// clientInfo=…&clientVersion=…&osVersion=…&customInfo=…", every value
// percent-encoded. Empty product tag, info or extra read as "null".
std::string BuildSupportPageUrl(std::string_view device_id, std::string_view product_tag, std::string_view info,
                                std::string_view extra, std::string_view client_version);

// "<processor brand>|<graphics adapters>|<physical memory in GiB>"; the
// adapters' names in UTF-8, each once, in byte order, joined by ";".
std::string GetClientInfo();
std::string JoinGraphicsAdapters(std::vector<std::string> names);
