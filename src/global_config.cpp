/*
 * Builds the run's settings in layers: the defaults of InstallConfig, then the JSON install
 * source, then the JSON given by the option "from-source", then the single command-line options.
 * The helpers on top turn JSON values into typed fields, and from_json, to_json and
 * MergeInstallSource work on whole documents. Init drives the layers in that order, since a later
 * layer overrides an earlier one, and ends by recording the channel and the source text in the
 * registry when the engine is absent. The installed-state questions are answered once per process
 * and cached. The run's result and the two strings shared between threads each change under a
 * mutex.
 */
#include "src/global_config.h"

#include <cmath>
#include <limits>
#include <utility>

#include "common/base/encoding.h"
#include "common/base/module_version.h"
#include "common/base/registry.h"
#include "common/base/url_util.h"
#include "common/base/version_util.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "platform/files/fs.h"
#include "platform/process/cmdline.h"
#include "src/impl/inst_error_code.h"
#include "src/tool/auto_continue_install.h"

using nlohmann::json;

namespace {

// Raises the same kind of error the JSON library raises for a wrong type, so a caller that catches
// json::exception handles both alike. Being noreturn, it lets the readers below go on as if the
// type were proved.
[[noreturn]] void ThrowTypeError(const json& value, const char* expected) {
  throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + value.type_name(),
                                 &value);
}

// A floating value truncated toward zero and held within [low, high].
template <typename T>
T TruncateFloat(double value) {
  // Truncating first makes the range tests below exact: 2147483647.9 becomes 2147483647, which is
  // still under 2^31 and is returned as it is.
  const double truncated = std::trunc(value);
  // The comparison is negated so that NaN, which compares false with everything, also ends here
  // instead of reaching the cast. For uint64_t the minimum is 0, so -5.7 gives 0; for int32_t,
  // -3e10 gives -2147483648.
  if (!(truncated > static_cast<double>(std::numeric_limits<T>::min()))) return std::numeric_limits<T>::min();
  // 2^63 and 2^64 are exact doubles; anything at or above the bound saturates.
  if (truncated >= std::ldexp(1.0, std::numeric_limits<T>::digits)) return std::numeric_limits<T>::max();
  // Both bounds are checked by now, which matters because casting a double outside the range of T
  // is undefined behaviour.
  return static_cast<T>(truncated);
}

// Floating values and integers treat overflow differently: 3e10 saturates to 2147483647, while the
// integer 4294967295 keeps its low 32 bits and becomes -1. With boolean_allowed false, a boolean
// is refused like any other value that is not a number.
int32_t ReadInt32(const json& value, bool boolean_allowed) {
  if (boolean_allowed && value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_number()) ThrowTypeError(value, "number");
  if (value.is_number_float()) return TruncateFloat<int32_t>(value.get<double>());
  // Integers keep their low 32 bits.
  if (value.is_number_unsigned()) return static_cast<int32_t>(value.get<uint64_t>());
  return static_cast<int32_t>(value.get<int64_t>());
}

// A negative integer wraps while a negative floating value is held at zero: -1 gives
// 18446744073709551615, but -1.0 gives 0.
uint64_t ReadUint64(const json& value) {
  if (!value.is_number()) ThrowTypeError(value, "number");
  if (value.is_number_float()) return TruncateFloat<uint64_t>(value.get<double>());
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  return static_cast<uint64_t>(value.get<int64_t>());
}

std::string ReadString(const json& value) {
  if (!value.is_string()) ThrowTypeError(value, "string");
  return value.get<std::string>();
}

// One item that is not a string throws for the whole array, so a caller never gets a partly read
// list.
std::vector<std::string> ReadStrings(const json& value) {
  if (!value.is_array()) ThrowTypeError(value, "array");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json& item : value) out.push_back(ReadString(item));
  return out;
}

// A missing key leaves the field as it was, which is how the defaults survive. The reader finishes
// before the assignment, so a value that throws leaves the field untouched. A null counts as
// present and goes to the reader, and the typed readers refuse it.
template <typename T, typename Read>
void ReadKey(const json& j, const char* key, std::optional<T>& field, Read read) {
  if (const auto it = j.find(key); it != j.end()) field = read(*it);
}

// An empty field writes no key at all, not a null. Reading such a document back leaves the
// target's own value in place.
template <typename T>
void WriteKey(json& j, const char* key, const std::optional<T>& field) {
  if (field) j[key] = *field;
}

// Named once because both the option table and ParseCmd use it.
const char16_t kRunOptionsChannel[] = u"force-channel";

// The options in the order of registration, with their value types.
enum class OptionType { kInt, kUint64, kText };
struct OptionSpec {
  const char16_t* name;
  OptionType type;
};
// RegisterOptions adds each entry with the type given here, and the code that reads an option asks
// for that same type. Keep the two in step when an entry is added or its type changed.
constexpr OptionSpec kOptions[] = {
    {kRunOptionsChannel, OptionType::kUint64},
    {u"mode", OptionType::kInt},
    {u"pullup-type", OptionType::kInt},
    {u"show-install-tips", OptionType::kInt},
    {u"disable-self-update", OptionType::kInt},
    {u"full-install", OptionType::kInt},
    {u"auto-start-market", OptionType::kInt},
    {u"client-type", OptionType::kInt},
    {u"create-desktop-link", OptionType::kInt},
    {u"create-start-menu-link", OptionType::kInt},
    {u"engine-type", OptionType::kInt},
    {u"install-action", OptionType::kInt},
    {u"install-ui", OptionType::kInt},
    {u"app-install-mode", OptionType::kInt},
    {u"auto-authorize", OptionType::kInt},
    {u"auto-continue-install", OptionType::kInt},
    {u"install-by-sdk", OptionType::kInt},
    {u"check-environment", OptionType::kInt},
    {u"install-product-type", OptionType::kInt},
    {u"app-id", OptionType::kText},
    {u"from-source", OptionType::kText},
    {u"install-directory", OptionType::kText},
    {u"from", OptionType::kInt},
    {u"download-directory", OptionType::kText},
    {u"pseudo-protocol", OptionType::kText},
    {u"sdk-product", OptionType::kText},
    {u"window-config", OptionType::kText},
    {u"use-outer-resource", OptionType::kInt},
    {u"parent-installer-window-handle", OptionType::kUint64},
    {u"window-top", OptionType::kInt},
    {u"window-left", OptionType::kInt},
    // The one-time token a self-updated child proves itself with to the
    // installer that started it.
    {u"handover-token", OptionType::kText},
};
// Adding or removing an option means changing this number too, along with the count given in the
// header.
static_assert(std::size(kOptions) == 32);

// IsInstallingApp treats an app id that starts with this as no app at all.
constexpr char kEngineOnlyAppPrefix[] = "com.vuzizeri.install.";

// Far deeper than any install configuration. Copying, merging and writing a
// document recurse once per level, so a deeper text is refused as unreadable.
constexpr int kMaxSourceDepth = 128;

}  // namespace

// The depth check runs while the text is being parsed, so a text that is too deep is dropped
// before a full document exists. Its error derives from json::exception, like a syntax error, and
// one catch covers both.
json ParseInstallSource(const std::string& text) {
  return json::parse(text, [](int depth, json::parse_event_t event, json& value) {
    // The library counts the outermost container as depth 0. 128 nested arrays therefore reach
    // depth 127 and pass, and the opening of the 129th is refused.
    if (depth >= kMaxSourceDepth &&
        (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)) {
      throw json::out_of_range::create(406, "install source nested deeper than " + std::to_string(kMaxSourceDepth),
                                       &value);
    }
    // Returning false would make the parser discard the value; this callback filters nothing.
    return true;
  });
}

// Fields are read in the order below, and the first bad value throws with the earlier ones already
// set. A caller that wants all or nothing must read into a fresh object, as InitInstallConfig
// does.
void from_json(const json& j, InstallConfig& c) {
  if (!j.is_object()) return;
  const auto number = [](const json& v) { return ReadInt32(v, false); };
  const auto number_or_bool = [](const json& v) { return ReadInt32(v, true); };
  ReadKey(j, "channel_id", c.channel_id, ReadUint64);
  ReadKey(j, "build_id", c.build_id, ReadUint64);
  ReadKey(j, "source_trace", c.source_trace, ReadString);
  ReadKey(j, "client_type", c.client_type, number);
  ReadKey(j, "nuvarel_main_version", c.nuvarel_main_version, ReadString);
  ReadKey(j, "ctrl_code", c.ctrl_code, number_or_bool);
  ReadKey(j, "app_type", c.app_type, number);
  ReadKey(j, "app_id", c.app_id, ReadString);
  ReadKey(j, "display_name", c.display_name, ReadString);
  ReadKey(j, "auto_start_market", c.auto_start_market, number_or_bool);
  ReadKey(j, "create_desktop_link", c.create_desktop_link, number_or_bool);
  ReadKey(j, "create_start_menu_link", c.create_start_menu_link, number_or_bool);
  ReadKey(j, "client_pseudo_protocol", c.client_pseudo_protocol, ReadString);
  ReadKey(j, "carousel_image_url", c.carousel_image_url, ReadStrings);
  ReadKey(j, "install_mode", c.install_mode, number);
  ReadKey(j, "pullup_type", c.pullup_type, number);
  ReadKey(j, "app_pullup_type", c.app_pullup_type, number);
  ReadKey(j, "install_priority", c.install_priority, number);
  // Passes the value through with no type check, so this key cannot make the read fail, even when
  // it is null.
  ReadKey(j, "report_info", c.report_info, [](const json& v) { return v; });
  ReadKey(j, "recommend_id", c.recommend_id, ReadString);
  ReadKey(j, "pkgname", c.pkgname, ReadString);
}

// Starts from a new empty object, so members that j held before are lost.
void to_json(json& j, const InstallConfig& c) {
  j = json::object();
  WriteKey(j, "channel_id", c.channel_id);
  WriteKey(j, "build_id", c.build_id);
  WriteKey(j, "source_trace", c.source_trace);
  WriteKey(j, "client_type", c.client_type);
  WriteKey(j, "nuvarel_main_version", c.nuvarel_main_version);
  WriteKey(j, "ctrl_code", c.ctrl_code);
  WriteKey(j, "app_type", c.app_type);
  WriteKey(j, "app_id", c.app_id);
  WriteKey(j, "display_name", c.display_name);
  WriteKey(j, "auto_start_market", c.auto_start_market);
  WriteKey(j, "create_desktop_link", c.create_desktop_link);
  WriteKey(j, "create_start_menu_link", c.create_start_menu_link);
  WriteKey(j, "client_pseudo_protocol", c.client_pseudo_protocol);
  WriteKey(j, "carousel_image_url", c.carousel_image_url);
  WriteKey(j, "install_mode", c.install_mode);
  WriteKey(j, "pullup_type", c.pullup_type);
  WriteKey(j, "app_pullup_type", c.app_pullup_type);
  WriteKey(j, "install_priority", c.install_priority);
  WriteKey(j, "report_info", c.report_info);
  WriteKey(j, "recommend_id", c.recommend_id);
  WriteKey(j, "pkgname", c.pkgname);
}

// Works in depth: merging {"a":{"y":3},"b":4} into {"a":{"x":1},"b":2} gives
// {"a":{"x":1,"y":3},"b":4}. Arrays are not joined; the new one replaces the old.
void MergeInstallSource(json& document, const json& value) {
  if (document.is_null()) document = json::object();
  if (!document.is_object()) ThrowTypeError(document, "object");
  if (!value.is_object()) ThrowTypeError(value, "object");
  for (const auto& [key, member] : value.items()) {
    const auto it = document.find(key);
    // The existing member's type is left to the recursive call to check, so an object meant for a
    // member that holds a number throws instead of replacing it. The other way round, a number
    // simply replaces an object.
    if (member.is_object() && it != document.end()) {
      MergeInstallSource(*it, member);
    } else {
      document[key] = member;
    }
  }
}

// The language makes the first construction thread-safe, so threads that call at the same time get
// the same finished object.
GlobalConfig& GlobalConfig::GetInstance() {
  static GlobalConfig instance;
  return instance;
}

GlobalConfig::GlobalConfig() : GlobalConfig(platform::cmdline::CurrentArguments()) {}

void GlobalConfig::SetRunResult(InstErrorCode code) {
  // Under the lock, so that a result set meanwhile is not replaced after
  // the check.
  std::lock_guard lock(result_mutex_);
  // The flag, not the code, tells whether a result exists, since after a reset the code already
  // reads kInstSuccess. A stop that comes first is stored; one that comes after a failure or a
  // success is dropped.
  if (code == kInstCancelled && result_set_) return;
  result_set_ = true;
  exit_code_.store(code);
}

void GlobalConfig::ResetRunResult() {
  std::lock_guard lock(result_mutex_);
  result_set_ = false;
  exit_code_.store(kInstSuccess);
}

// The options are registered before the arguments are parsed, so the parser knows their names and
// types by then.
GlobalConfig::GlobalConfig(const std::vector<std::u16string>& args) {
  RegisterOptions();
  options.parse(args);
}

// The switch has no default: a new OptionType needs its own case here, or its options are silently
// left unregistered.
void GlobalConfig::RegisterOptions() {
  for (const OptionSpec& spec : kOptions) {
    switch (spec.type) {
      case OptionType::kInt:
        options.add<int32_t>(spec.name);
        break;
      case OptionType::kUint64:
        options.add<uint64_t>(spec.name);
        break;
      case OptionType::kText:
        options.add<std::u16string>(spec.name);
        break;
    }
  }
}

// The order matters. ParseCmd overrides fields that InitInstallConfig fills, and ParseRecommendId
// needs the request that either of them may have set. The registry write comes last so that it
// records a forced channel.
void GlobalConfig::Init() {
  InitInstallConfig();
  ParseCmd();
  InitDefaultDirectory();
  ParseRecommendId();
  LogCallSite("install version: {}")(GetInstallerVersion());
  if (!IsEngineInstalled()) {
    const uint64_t channel_id = install_config.channel_id.value_or(0);
    LogCallSite("set channel id: {}")(channel_id);
    const std::u16string key = MultiInst::GetInstance().GetComponentKey(kComponentOther);
    platform::registry::Status status = 0;
    // Keeps only the low 32 bits of the channel: 4294967297 is stored as 1. A failed write is
    // logged and the run goes on.
    if (!base::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"ChannelId", channel_id & 0xffffffffull, &status)) {
      LogCallSite("write ChannelId failed, status {}")(status);
    }
    // This text includes what "from-source" merged in but not the single options, as ParseCmd does
    // not change it. A channel from "force-channel" thus shows in ChannelId and not here.
    if (!base::RegWriteString(HKEY_LOCAL_MACHINE, key, u"InstallSource", base::Utf8ToWide(install_source_text),
                              &status)) {
      LogCallSite("write InstallSource failed, status {}")(status);
    }
  }
}

// Takes the source text from a saved task or from ReadInstallConfig, parses and merges it, and
// then fills install_config. Must run before ParseCmd, whose values it would otherwise overwrite.
bool GlobalConfig::InitInstallConfig() {
  if (options.is_given(u"auto-continue-install")) {
    const std::optional<ContinueInstallTask> task = TryGetContinueInstallTaskInfo();
    // Only a count of 1 or 2 is resumed; with 0 or 3 the task is treated as if it were not found.
    if (!task || (task->count != 1 && task->count != 2)) {
      LogCallSite("auto continue install but not find task info. abort!!")();
      report(5, 0, task ? task->installer_param : std::string(), task ? task->count : 0, 0);
      SetAsideContinueInstallTask();
      return false;
    }
    install_source_text = task->installer_param;
    continue_install_count = task->count;
    // Passes the text just as the task held it, so this has to come before the merge below
    // rewrites install_source_text.
    RemoveContinueInstallTask(install_source_text, task->count, 0);
  } else {
    ReadInstallConfig();
  }
  LogCallSite("install source: {}")(install_source_text);

  json document;
  try {
    document = ParseInstallSource(install_source_text);
  } catch (const json::exception& e) {
    LogCallSite("parse install json failed: {} raw: {}")(e.what(), install_source_text);
    // Null is a usable starting point: MergeInstallSource turns it into an empty object, so
    // "from-source" can still supply the whole configuration. If nothing is merged in, from_json
    // ignores the null and the defaults stand.
    document = nullptr;
  }

  if (options.is_given(u"from-source")) {
    const std::string from_source = base::WideToUtf8(options.try_get<std::u16string>(u"from-source").value_or(u""));
    LogCallSite("from source cmd: {}")(from_source);
    try {
      // The option's text is parsed before the merge begins, so text that is not JSON leaves the
      // document unchanged. A type conflict met during the merge keeps the members merged before
      // it.
      MergeInstallSource(document, ParseInstallSource(from_source));
    } catch (const json::exception&) {
      LogCallSite("merge install json failed. raw: {}")(from_source);
    }
  }

  try {
    // Both the fields and the text are prepared in locals, and the members are set only after the
    // last step that can throw. A bad value thus leaves the earlier configuration and text in
    // place together, not a mix of old and new.
    InstallConfig config;
    from_json(document, config);
    std::string text = document.dump();
    install_config = std::move(config);
    install_source_text = std::move(text);
  } catch (const json::exception&) {
    LogCallSite("json to struct error")();
  }
  LogCallSite("install source after merge: {}")(install_source_text);

  // Entries are appended with no picture fetched yet. The list is not cleared first, so a second
  // call would add the same pictures again.
  if (install_config.carousel_image_url) {
    for (const std::string& url : *install_config.carousel_image_url) {
      carousel_images.push_back(CarouselImage{0, url, std::u16string()});
    }
  }

  // The start request is handed to the client once and never kept: the kept
  // text holds the member emptied. It is emptied in the document and the
  // document written again, so no other text that happens to equal it (nor
  // an escaped form of it) is touched.
  if (!install_config.client_pseudo_protocol.value_or("").empty() && document.is_object()) {
    // Only the document's copy is emptied; install_config keeps the request, which
    // ParseRecommendId reads later.
    const auto it = document.find("client_pseudo_protocol");
    if (it != document.end() && it->is_string()) {
      *it = "";
      try {
        install_source_text = document.dump();
      } catch (const json::exception&) {
        LogCallSite("json to struct error")();
      }
    }
  }

  const std::optional<std::string>& version = install_config.nuvarel_main_version;
  if ((!version || *version == "1.0.0.0") && IsEngineInstalled()) {
    install_config.nuvarel_main_version = base::WideToUtf8(MultiInst::GetInstance().GetMainVersion());
  }

  // The cast keeps the bit pattern, negative values included. A ctrl_code of 5 (binary 101) sets
  // kIsRequestEnvtest and kIsShowProgress. ParseCmd then changes single bits on top of this.
  control_flags.bits = static_cast<uint32_t>(install_config.ctrl_code.value_or(0));
  return true;
}

// Runs after InitInstallConfig so that an option wins over the install source. An option that is
// not given leaves its field alone.
void GlobalConfig::ParseCmd() {
  // Checks that the option was given first, so that its mere registration never changes a field.
  // An empty result from try_get is skipped by the callers in the same way.
  const auto given_int = [this](const char16_t* name) -> std::optional<int32_t> {
    if (!options.is_given(name)) return std::nullopt;
    return options.try_get<int32_t>(name);
  };
  const auto given_uint64 = [this](const char16_t* name) -> std::optional<uint64_t> {
    if (!options.is_given(name)) return std::nullopt;
    return options.try_get<uint64_t>(name);
  };
  const auto given_text = [this](const char16_t* name) -> std::optional<std::u16string> {
    if (!options.is_given(name)) return std::nullopt;
    return options.try_get<std::u16string>(name);
  };

  // Presence decides, not the number, so a forced channel of 0 also replaces the configured one.
  if (const auto value = given_uint64(kRunOptionsChannel)) {
    const uint64_t origin = install_config.channel_id.value_or(0);
    install_config.channel_id = *value;
    LogCallSite("[ForceChannel][Origin]:{} [Force]: {}")(origin, *value);
  }
  if (const auto value = given_text(u"install-directory")) cmd_line_install_directory = *value;
  if (const auto value = given_int(u"pullup-type")) install_config.pullup_type = *value;
  if (const auto value = given_int(u"mode")) install_config.install_mode = *value;
  if (const auto value = given_int(u"show-install-tips")) show_install_tips = *value != 0;
  if (const auto value = given_int(u"disable-self-update")) disable_self_update = *value != 0;
  if (const auto value = given_int(u"full-install")) full_install = *value != 0;
  if (const auto value = given_int(u"auto-start-market")) install_config.auto_start_market = *value;
  if (const auto value = given_int(u"client-type")) install_config.client_type = *value;
  if (const auto value = given_int(u"create-desktop-link")) install_config.create_desktop_link = *value;
  if (const auto value = given_int(u"create-start-menu-link")) install_config.create_start_menu_link = *value;
  if (const auto value = given_text(u"app-id")) install_config.app_id = base::WideToUtf8(*value);
  // Works in both directions: 0 clears a bit that ctrl_code had set, and any other number sets it.
  // The next option does the same.
  if (const auto value = given_int(u"check-environment")) {
    control_flags.Set(ControlFlags::kIsRequestEnvtest, *value != 0);
  }
  if (const auto value = given_int(u"install-product-type")) {
    control_flags.Set(ControlFlags::kIsRelateEngine, *value != 0);
  }
  // Can only switch the flag on. Any value other than 1 leaves what ctrl_code gave, unlike the two
  // options above.
  if (const auto value = given_int(u"app-install-mode"); value && *value == 1) {
    control_flags.Set(ControlFlags::kIsShowProgress, true);
  }
  // Replaces a request from the install source, so ParseRecommendId looks at this one. The kept
  // source text was written earlier and does not receive it.
  if (const auto value = given_text(u"pseudo-protocol")) {
    install_config.client_pseudo_protocol = base::WideToUtf8(*value);
  }
  if (const auto value = given_int(u"auto-authorize")) install_config.auto_authorize = *value;
  if (const auto value = given_text(u"download-directory")) cmd_line_download_directory = *value;
  if (const auto value = given_text(u"handover-token")) handover_token = base::WideToUtf8(*value);
  if (const auto value = given_int(u"engine-type")) engine_type = *value;
  if (const auto value = given_int(u"install-action")) install_action = *value;
  if (const auto value = given_int(u"install-ui")) install_ui = *value;
  if (const auto value = given_text(u"sdk-product")) sdk_product = base::WideToUtf8(*value);
  if (const auto value = given_text(u"window-config")) window_config = base::WideToUtf8(*value);
  if (const auto value = given_int(u"from")) from = *value;
  if (const auto value = given_int(u"install-by-sdk")) install_from_sdk = *value;
  // Here only 1 means true; 2 gives false, whereas the switches tested with != 0 would take it as
  // true.
  if (const auto value = given_int(u"use-outer-resource")) use_outer_resource = *value == 1;
  if (const auto value = given_uint64(u"parent-installer-window-handle")) parent_installer_window_handle = *value;
  if (const auto value = given_int(u"window-top")) window_top = *value;
  if (const auto value = given_int(u"window-left")) window_left = *value;

  LogCallSite("[PullupType]: {} [InstallMode]: {} [install_from_sdk]: {}")(
      install_config.pullup_type.value_or(0), install_config.install_mode.value_or(0), install_from_sdk);
}

// With no request, ad_recommend_id stays as it was. A request whose query lacks "rid" sets it to
// empty, and a query with rid=42 gives "42".
void GlobalConfig::ParseRecommendId() {
  const std::string request = install_config.client_pseudo_protocol.value_or("");
  if (request.empty()) return;
  const base::UrlParts parts = base::ParseUrl(request);
  const auto it = parts.query.find("rid");
  ad_recommend_id = it == parts.query.end() ? std::string() : it->second;
}

bool GlobalConfig::CheckEngineInstalled() {
  MultiInst& inst = MultiInst::GetInstance();
  // The install writes the machine-wide version as its very last step,
  // after everything the engine needs; the user's copy, which the version
  // reader falls back on, is written just before it and so marks nothing.
  const std::u16string machine_version = base::RegReadString(HKEY_LOCAL_MACHINE, inst.GetComponentKey(kComponentOther),
                                                             u"Version", kDefaultRegistryVersion);
  // A missing version reads as kDefaultRegistryVersion, so an entry that holds exactly that text
  // also counts as not installed. The version alone is not enough: the client must be complete as
  // well.
  return machine_version != kDefaultRegistryVersion && inst.IsClientComplete();
}

// The engine part uses the cached answer of IsEngineInstalled, while the file, the brand code and
// the version are looked up on each call.
bool GlobalConfig::CheckFullyInstalled() {
  if (!IsEngineInstalled()) return false;
  MultiInst& inst = MultiInst::GetInstance();
  const uint64_t brand_code =
      base::RegReadQword(HKEY_CURRENT_USER, inst.GetComponentKey(kComponentClient), u"BrandCode", 0);
  if (platform::fs::Exists(GetStoreUiDllPath())) return true;
  if (brand_code == 10) return false;
  return base::CompareVersion(inst.GetMainVersion(), u"3.0.87.0") < 0;
}

// Threads that call during the first check wait for its answer, and an install that completes
// later in the run does not change it. CheckEngineInstalled must not call this function, since
// entering call_once again on the same flag would deadlock.
bool GlobalConfig::IsEngineInstalled() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] { installed = CheckEngineInstalled(); });
  return installed;
}

// The check calls IsEngineInstalled from inside this call_once, which works because each cached
// answer has a flag of its own.
bool GlobalConfig::IsFullyInstalled() {
  static std::once_flag once;
  static bool fully = false;
  std::call_once(once, [] { fully = CheckFullyInstalled(); });
  return fully;
}

// Derived from the two cached answers, so the three can never contradict each other during a run.
bool GlobalConfig::IsPartiallyInstalled() {
  static std::once_flag once;
  static bool partially = false;
  std::call_once(once, [] { partially = IsEngineInstalled() && !IsFullyInstalled(); });
  return partially;
}

// An absent install_mode compares unequal to 2, so it counts as not silent.
bool GlobalConfig::IsSilentMode() const { return install_config.install_mode == 2; }

// An absent or empty id means no app. An absent app_pullup_type differs from 2 and so does not
// stop the answer from being true.
bool GlobalConfig::IsInstallingApp() const {
  const std::string app_id = install_config.app_id.value_or("");
  if (app_id.empty() || app_id.starts_with(kEngineOnlyAppPrefix)) return false;
  return install_config.app_pullup_type != 2;
}

// Returns a copy made under the lock; a reference would let the caller read the string while
// another thread replaces it.
std::string GlobalConfig::GetExperimentId() const {
  std::lock_guard lock(config_mutex);
  return experiment_id;
}

void GlobalConfig::SetExperimentId(std::string id) {
  std::lock_guard lock(config_mutex);
  experiment_id = std::move(id);
}

std::string GlobalConfig::GetCurrentComponent() const {
  std::lock_guard lock(config_mutex);
  return current_component;
}

// Shares config_mutex with the experiment id. The mutex is not recursive, so code that already
// holds it must not call these accessors.
void GlobalConfig::SetCurrentComponent(std::string name) {
  std::lock_guard lock(config_mutex);
  current_component = std::move(name);
}

// The version is read once, and the returned reference stays valid until the process's static
// objects are destroyed.
const std::string& GlobalConfig::GetInstallerVersion() {
  static const std::string version = base::GetModuleVersion();
  return version;
}

// Builds the path without testing whether the file exists; CheckFullyInstalled does that test
// itself.
std::u16string GetStoreUiDllPath() {
  return JoinPath(MultiInst::GetInstance().GetComponentBinPath(kComponentClient, false), u"store_ui_dll.dll");
}
