// The client-update request: which components the engine consists of, for
// the run's distribution channel, and the rules that turn the reply into
// the install job's component list.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/env/product_values.h"
#include "common/records/client_update_info.h"
#include "common/records/env_info.h"
#include "src/web_api/request_control.h"

// The body of the client-update request.
struct ClientUpdateRequest {
  std::string guid;
  int32_t scene = 2;
  uint32_t supply_channel = 0;
  int32_t oem_type = 0;
  EnvInfo env_info;
};

void to_json(nlohmann::json& j, const ClientUpdateRequest& request);

// The channel every build starts with (kDefaultChannelId, product_values.h)
// is also the value of "InstallChannelId" that means "not replaced".
// Tries of the libcurl post and the pause after each failed one.
inline constexpr int32_t kClientUpdateTries = 15;
inline constexpr int32_t kClientUpdateRetryPauseMs = 2000;

// "/v3/dider_client_update" on the web API.
std::string ClientUpdateUrl();

// The channel the request names: the low 32 bits of the configured one,
// unless the HKLM "InstallChannelId" of the product key has other low bits
// than the default channel (logged "Use debug channel id:").
uint32_t SupplyChannel(uint64_t configured_channel);

// Posts the request (15 libcurl tries, then once over the second
// transport) and reads the reply's "data". Absent on any failure, which is
// logged and reported ("dt_error" 1, 6 or 104). A stop ends the pauses and
// the running transfer and makes no further try. Never throws.
std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const web_api::RequestControl& control = {});

// The components an install needs, in the reply's order: all of them for a
// full install; else the client (1), the Android image (3) with engine type
// 1, the runtime (4) with engine type 2 or client type 4. Then ordered by
// type.
std::vector<data::Component> SelectComponents(std::vector<data::Component> components, bool full_install,
                                              int32_t engine_type, int32_t client_type);

// The reporting SDK's device id: the report front end's "guid".
std::string GetGuidParam();
