#include "common/deployment/deployment_settings.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/access/who_may_change.h"
#include "platform/files/fs.h"
#include "platform/net/ca_bundle.h"

namespace deployment {

namespace internal {
std::string_view EmbeddedSettingsText();
}

namespace {

using nlohmann::json;

constexpr size_t kMaxFileBytes = 1 << 20;

bool ValidHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

bool ValidSigningKey(const std::string& key) {
  return key.size() == 32 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Reads an optional string member; false when present with another type.
bool ReadString(const json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool ReadObject(const json& object, const char* key, const json** out) {
  auto it = object.find(key);
  *out = nullptr;
  if (it == object.end()) return true;
  if (!it->is_object()) return false;
  *out = &*it;
  return true;
}

bool Apply(const json& doc, Settings& s) {
  if (!doc.is_object()) return false;
  const json* section = nullptr;
  if (!ReadObject(doc, "web_api", &section)) return false;
  if (section) {
    if (!ReadString(*section, "production_host", &s.web_api.production_host) ||
        !ReadString(*section, "test_host", &s.web_api.test_host) ||
        !ReadString(*section, "signing_key", &s.web_api.signing_key)) {
      return false;
    }
  }
  if (!ReadObject(doc, "report_server", &section)) return false;
  if (section) {
    if (!ReadString(*section, "host", &s.report_server.host) ||
        !ReadString(*section, "public_key", &s.report_server.public_key)) {
      return false;
    }
    if (auto it = section->find("port"); it != section->end()) {
      if (!it->is_number_unsigned()) return false;
      const auto port = it->get<uint64_t>();
      if (port == 0 || port > 65535) return false;
      s.report_server.port = static_cast<uint16_t>(port);
    }
  }
  if (!ReadObject(doc, "sdk", &section)) return false;
  if (section) {
    if (!ReadString(*section, "app_key", &s.sdk.app_key) ||
        !ReadString(*section, "debug_app_key", &s.sdk.debug_app_key)) {
      return false;
    }
  }
  if (!ReadObject(doc, "support_group", &section)) return false;
  if (section) {
    if (!ReadString(*section, "number", &s.support_group.number) ||
        !ReadString(*section, "link", &s.support_group.link)) {
      return false;
    }
  }
  if (!ReadObject(doc, "diagnosis_upload", &section)) return false;
  if (section) {
    if (!ReadString(*section, "production_host", &s.diagnosis_upload.production_host) ||
        !ReadString(*section, "test_host", &s.diagnosis_upload.test_host)) {
      return false;
    }
  }
  if (!ReadObject(doc, "feedback_page", &section)) return false;
  if (section) {
    if (!ReadString(*section, "host", &s.feedback_page.host) ||
        !ReadString(*section, "static_host", &s.feedback_page.static_host)) {
      return false;
    }
  }
  if (!ReadString(doc, "extra_ca_bundle", &s.extra_ca_bundle)) return false;
  if (!ReadString(doc, "identity_library_folder", &s.identity_library_folder)) return false;
  // Only a fixed absolute folder: a relative one would follow the working folder.
  if (!s.identity_library_folder.empty() && s.identity_library_folder.front() != '/') return false;
  return (s.feedback_page.host.empty() || ValidHost(s.feedback_page.host)) &&
         (s.feedback_page.static_host.empty() || ValidHost(s.feedback_page.static_host)) &&
         ValidHost(s.web_api.production_host) && ValidHost(s.web_api.test_host) &&
         ValidSigningKey(s.web_api.signing_key) && (s.report_server.host.empty() || ValidHost(s.report_server.host)) &&
         (s.diagnosis_upload.production_host.empty() || ValidHost(s.diagnosis_upload.production_host)) &&
         (s.diagnosis_upload.test_host.empty() || ValidHost(s.diagnosis_upload.test_host));
}

// Whether the report server's key is what the reporting SDK encrypts its
// session keys with: a PEM SubjectPublicKeyInfo of an RSA key.
bool UsablePublicKey(const std::string& pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  ERR_clear_error();
  return key && EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA;
}

// The start of the line that refuses a file a run as root judged
// (`answer`): someone else may change it, or it cannot be used at all.
std::string Refusal(const platform::access::Answer& answer) {
  return answer.OthersMayChange() ? "cannot be used by a run as root: " : "cannot be used: ";
}

struct Loaded {
  Settings settings;
  std::string error;
  std::shared_ptr<const platform::ca_bundle::Bundle> authorities;
};

Loaded Load() {
  Loaded loaded{Compiled(), {}, nullptr};
  const char* path = std::getenv(kOverrideVariable);
  if (path && *path) loaded.error = ApplyOverrideFile(path, &loaded.settings, &loaded.authorities);
  // The compiled settings may name a bundle too.
  if (!loaded.authorities && !loaded.settings.extra_ca_bundle.empty()) {
    loaded.authorities = platform::ca_bundle::Bundle::Read(loaded.settings.extra_ca_bundle);
  }
  return loaded;
}

const Loaded& LoadedOnce() {
  static const Loaded loaded = Load();
  return loaded;
}

}  // namespace

std::string ApplyOverrideFile(const char* path, Settings* settings,
                              std::shared_ptr<const platform::ca_bundle::Bundle>* authorities) {
  using Entry = platform::access::Kind;
  using platform::access::Answer;
  const std::string prefix = std::string("the deployment settings file ") + path + " (" + kOverrideVariable + ") ";
  // A run as root (euid 0), whose environment may be the login user's (sudo
  // -E, env_keep, su without "-"), judges the file before it is read: it
  // reads nothing another user may have written or may change between the
  // judgement and the read. Any other run reads what its user may.
  const bool as_root = ::geteuid() == 0;
  const platform::access::Answer file = as_root ? platform::access::JudgePath(path, 0, Entry::kFile) : Answer();
  if (!file) return prefix + Refusal(file) + platform::access::WhyNot(file, path, Entry::kFile);
  std::string text;
  if (std::string why = platform::fs::host::ReadOutsideFile(path, kMaxFileBytes, &text); !why.empty()) {
    return prefix + "cannot be used: " + why;
  }
  auto parsed = Parse(text, *settings);
  if (!parsed) return prefix + "is not valid: it must be a JSON object whose known keys have valid values";
  // The certificates TLS trusts are judged as the file is; the file is not
  // applied then, so nothing reads the bundle later either.
  if (!parsed->extra_ca_bundle.empty()) {
    const std::string& bundle = parsed->extra_ca_bundle;
    const platform::access::Answer judged =
        as_root ? platform::access::JudgePath(bundle.c_str(), 0, Entry::kFile) : Answer();
    if (!judged) {
      return prefix + "names the CA bundle " + bundle + ", which " + Refusal(judged) +
             platform::access::WhyNot(judged, bundle, Entry::kFile);
    }
  }
  *settings = *parsed;
  if (!settings->extra_ca_bundle.empty()) {
    // The one reading of the bundle that every transport then uses.
    auto bundle = platform::ca_bundle::Bundle::Read(settings->extra_ca_bundle);
    if (authorities != nullptr) *authorities = bundle;
    if (!bundle->usable()) {
      return prefix + "names the CA bundle " + settings->extra_ca_bundle + ", which cannot be used: " + bundle->error();
    }
  }
  // Events sealed with a key the server cannot answer would be stored for
  // ever and never sent.
  if (!settings->report_server.public_key.empty() && !UsablePublicKey(settings->report_server.public_key)) {
    return prefix + "names a report server public_key that is not an RSA public key in PEM form";
  }
  return {};
}

std::optional<Settings> Parse(std::string_view json_text, const Settings& base) {
  try {
    const json doc = json::parse(json_text);
    Settings s = base;
    if (!Apply(doc, s)) return std::nullopt;
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Settings Compiled() {
  static const Settings compiled = [] {
    // The build's own file: a broken one fails the build's tests, not a run.
    auto parsed = Parse(internal::EmbeddedSettingsText(), Settings{});
    return parsed ? *parsed : Settings{};
  }();
  return compiled;
}

const Settings& Get() { return LoadedOnce().settings; }

const std::string& LoadError() { return LoadedOnce().error; }

std::shared_ptr<const platform::ca_bundle::Bundle> ExtraAuthorities() { return LoadedOnce().authorities; }

}  // namespace deployment
