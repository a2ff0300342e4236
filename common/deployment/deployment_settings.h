// Deployment data of the build: web-API hosts and signing key, the report
// server, the SDK's application keys, the default support group, the
// feedback page's sites and an extra CA bundle. The values compiled into the build come from
// config/deployment.json; when the environment variable NUVAREL_DEPLOYMENT
// names a JSON file, every key that file holds replaces the compiled value
// (tests and the demo point the program at their own servers this way).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/ca_bundle.h"

namespace deployment {

inline constexpr const char* kOverrideVariable = "NUVAREL_DEPLOYMENT";

struct WebApi {
  std::string production_host;  // "host" or "host:port", no scheme
  std::string test_host;
  std::string signing_key;  // 32 lower-case hexadecimal characters
};

struct ReportServer {
  std::string host;
  uint16_t port = 0;
  std::string public_key;  // PEM, SubjectPublicKeyInfo
};

struct Sdk {
  std::string app_key;
  std::string debug_app_key;
};

struct SupportGroup {
  std::string number;
  std::string link;
};

// Hosts of the diagnosis archive's upload endpoint.
struct DiagnosisUpload {
  std::string production_host;  // "host" or "host:port", no scheme
  std::string test_host;
};

// The maker's support-feedback site and its static content site (the
// feedback page's default avatar).
struct FeedbackPage {
  std::string host;  // "host" or "host:port", no scheme
  std::string static_host;
};

struct Settings {
  WebApi web_api;
  DiagnosisUpload diagnosis_upload;
  ReportServer report_server;
  Sdk sdk;
  SupportGroup support_group;
  FeedbackPage feedback_page;
  // Host path of a PEM bundle whose certificates TLS trusts in addition to
  // the system's store; empty for none.
  std::string extra_ca_bundle;
  // Host folder (absolute) of the maker's optional device-identity library;
  // empty: the library is never loaded.
  std::string identity_library_folder;
};

// The settings of this process, read on the first call (compiled values, then
// the override file). An override file that cannot be used (not a regular
// file, larger than 1 MiB, unreadable, or not valid) is ignored as a whole;
// LoadError then says why.
const Settings& Get();

// Empty when the settings of this process are usable; otherwise one line
// saying which override file cannot be used and why: it cannot be read as a
// regular file of at most 1 MiB, it does not validate, the CA bundle it
// names cannot be used (platform/net/ca_bundle.h: not a readable regular file, a
// damaged block, or no certificate that may verify a server), or the report server's
// public key is not an RSA public key in PEM form. A program that gets a non-empty answer must
// not go on with the built-in hosts: the caller meant other servers.
const std::string& LoadError();

// Applies the keys present in json_text over base. nullopt when the text is
// not a JSON object, a known key has the wrong type, or a value is invalid (a
// host with a scheme, path or blank; a signing key that is not 32 lower-case
// hex digits; port 0 or above 65535). Unknown keys are ignored.
std::optional<Settings> Parse(std::string_view json_text, const Settings& base);

// Applies the override file at path (a host path) over *settings and answers
// the one line that LoadError gives for it, empty on success. A file that
// cannot be read or does not validate leaves *settings as it was; one whose
// CA bundle or report key cannot be loaded is applied, and still answers an
// error. The CA bundle it names, as read, goes to *authorities (may be null).
// In a run as root (euid 0) the file and the CA bundle it names are taken
// only where root alone may change them and the way to them
// (platform::access::JudgePath); otherwise the line names the entry
// and who else may change it, and *settings stays as it was. A run that
// became its root's user reads them as that user does.
std::string ApplyOverrideFile(const char* path, Settings* settings,
                              std::shared_ptr<const platform::ca_bundle::Bundle>* authorities = nullptr);

// The CA bundle of this process's settings as the start-up check read it:
// every transport trusts these certificates, read once. Null when the
// settings name none.
std::shared_ptr<const platform::ca_bundle::Bundle> ExtraAuthorities();

// The compiled-in settings alone.
Settings Compiled();

}  // namespace deployment
