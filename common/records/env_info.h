// The environment record: a description of the machine and of the installed
// engine that web-API request bodies carry under "env_info".
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

// The partner product a request is made for.
struct ProductChannel {
  std::optional<std::string> sdk_product;
  std::optional<std::string> sdk_channel_id;
  bool operator==(const ProductChannel&) const = default;
};

struct EnvInfo {
  int32_t client_type = -1;
  int32_t oem_type = 0;
  int32_t cpu_core_number = 0;
  int32_t physical_memory = 0;  // GiB
  int32_t is_auto_pre_download = 0;
  int32_t is_open_market = 0;
  int32_t vt_state = -2;
  int32_t hyperv_state = -2;
  std::string nubox_version;
  std::string nuvarel_version;
  std::string architecture;
  std::string architecture_machine;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string graphics_model;
  std::string graphics_vendor;
  std::string guid;
  std::string image_version;
  std::string locale;
  std::string login_openid;
  std::string login_type;
  std::string main_version;
  std::string media_channel;
  std::string tavox;
  std::string region;
  std::string system_version;
  uint64_t max_disk_size = 0;
  uint64_t wuk_install_time = 0;
  uint64_t wuk_open_time = 0;
  int32_t is_support_hyperv = 1;
  int32_t hyperv_env_state = 0;
  std::optional<ProductChannel> product_channel;
  bool operator==(const EnvInfo&) const = default;
};

void to_json(nlohmann::json& j, const ProductChannel& p);
// Every field under its key; "product_channel" only when set.
void to_json(nlohmann::json& j, const EnvInfo& e);
// Both keys optional.
void from_json(const nlohmann::json& j, ProductChannel& p);
// Every key but "product_channel" is required and must hold its JSON type.
void from_json(const nlohmann::json& j, EnvInfo& e);
