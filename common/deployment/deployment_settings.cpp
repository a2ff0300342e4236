#include "common/deployment/deployment_settings.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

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
  return (s.feedback_page.host.empty() || ValidHost(s.feedback_page.host)) &&
         (s.feedback_page.static_host.empty() || ValidHost(s.feedback_page.static_host)) && ValidHost(s.web_api.production_host) && ValidHost(s.web_api.test_host) &&
         ValidSigningKey(s.web_api.signing_key) && (s.report_server.host.empty() || ValidHost(s.report_server.host)) &&
         (s.diagnosis_upload.production_host.empty() || ValidHost(s.diagnosis_upload.production_host)) &&
         (s.diagnosis_upload.test_host.empty() || ValidHost(s.diagnosis_upload.test_host));
}

bool ReadOverrideFile(const char* path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return out->size() <= kMaxFileBytes;
}

Settings Load() {
  Settings settings = Compiled();
  const char* path = std::getenv(kOverrideVariable);
  if (!path || !*path) return settings;
  std::string text;
  if (!ReadOverrideFile(path, &text)) {
    std::fprintf(stderr, "deployment settings: cannot read %s; using the built-in values\n", path);
    return settings;
  }
  auto parsed = Parse(text, settings);
  if (!parsed) {
    std::fprintf(stderr, "deployment settings: %s is not valid; using the built-in values\n", path);
    return settings;
  }
  return *parsed;
}

}  // namespace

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

const Settings& Get() {
  static const Settings settings = Load();
  return settings;
}

}  // namespace deployment
