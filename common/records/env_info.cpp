/*
 * Writes the environment record and its partner part as JSON and reads them back. ForEachField
 * hands each required key and its field to a visitor: the writer's assigns the field to the key,
 * and the reader's looks the key up and converts it with the Read overload for the field's type.
 * The optional product_channel is handled apart from the table.
 */
#include "common/records/env_info.h"

#include <nlohmann/json.hpp>

#include "common/records/json_read.h"

// One table drives the writer and the reader, so the two cannot drift apart.
namespace {

// The type of e is deduced, so it binds to a const record for writing and to a mutable one for
// reading. A field added here becomes required at once: JSON saved without its key no longer
// reads.
template <typename Visit>
void ForEachField(Visit&& visit, auto& e) {
  visit("client_type", e.client_type);
  visit("oem_type", e.oem_type);
  visit("cpu_core_number", e.cpu_core_number);
  visit("physical_memory", e.physical_memory);
  visit("is_auto_pre_download", e.is_auto_pre_download);
  visit("is_open_market", e.is_open_market);
  visit("vt_state", e.vt_state);
  visit("hyperv_state", e.hyperv_state);
  visit("nubox_version", e.nubox_version);
  visit("nuvarel_version", e.nuvarel_version);
  visit("architecture", e.architecture);
  visit("architecture_machine", e.architecture_machine);
  visit("cpu_vendor", e.cpu_vendor);
  visit("cpu_model", e.cpu_model);
  visit("graphics_model", e.graphics_model);
  visit("graphics_vendor", e.graphics_vendor);
  visit("guid", e.guid);
  visit("image_version", e.image_version);
  visit("locale", e.locale);
  visit("login_openid", e.login_openid);
  visit("login_type", e.login_type);
  visit("main_version", e.main_version);
  visit("media_channel", e.media_channel);
  visit("tavox", e.tavox);
  visit("region", e.region);
  visit("system_version", e.system_version);
  visit("max_disk_size", e.max_disk_size);
  visit("wuk_install_time", e.wuk_install_time);
  visit("wuk_open_time", e.wuk_open_time);
  visit("is_support_hyperv", e.is_support_hyperv);
  visit("hyperv_env_state", e.hyperv_env_state);
}

// The field's type picks the overload; a table field of a type without one does not compile.
void Read(const nlohmann::json& v, int32_t& out) { out = records_json::Int32(v); }
void Read(const nlohmann::json& v, uint64_t& out) { out = records_json::Uint64(v); }
void Read(const nlohmann::json& v, std::string& out) { out = records_json::String(v); }

}  // namespace

void to_json(nlohmann::json& j, const ProductChannel& p) {
  j = nlohmann::json::object();
  if (p.sdk_product) j["sdk_product"] = *p.sdk_product;
  if (p.sdk_channel_id) j["sdk_channel_id"] = *p.sdk_channel_id;
}

void to_json(nlohmann::json& j, const EnvInfo& e) {
  j = nlohmann::json::object();
  ForEachField([&j](const char* key, const auto& field) { j[key] = field; }, e);
  if (e.product_channel) j["product_channel"] = *e.product_channel;
}

void from_json(const nlohmann::json& j, ProductChannel& p) {
  // Drops what the caller's record held, so two absent keys give an empty channel.
  p = ProductChannel{};
  records_json::Optional(j, "sdk_product", p.sdk_product, records_json::String);
  records_json::Optional(j, "sdk_channel_id", p.sdk_channel_id, records_json::String);
}

void from_json(const nlohmann::json& j, EnvInfo& e) {
  EnvInfo out;
  // at() throws on the first missing key, so a single gap among the 31 fails the whole record; e
  // is assigned only after the loop and the optional part succeed.
  ForEachField([&j](const char* key, auto& field) { Read(j.at(key), field); }, out);
  records_json::Optional(j, "product_channel", out.product_channel,
                         [](const nlohmann::json& v) { return v.get<ProductChannel>(); });
  e = std::move(out);
}
