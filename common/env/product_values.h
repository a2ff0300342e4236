// Product-wide values kept under the product key and the environment key:
// client type, debug switches, stored environment values, launch time. Each
// call reads or writes the registry anew. The main version, channel id and
// state tests are operations of MultiInst (multi_inst.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr int32_t kDefaultChannelId = 2100100046;

// "ClientType" from HKEY_CURRENT_USER, else HKEY_LOCAL_MACHINE; -1 when none.
int32_t GetClientType();
// Writes HKEY_LOCAL_MACHINE, then (only when that worked) HKEY_CURRENT_USER.
[[nodiscard]] bool SetClientType(int32_t client_type);
bool IsFarselDebugEnabled();
std::string GetMsSdkDownRet();
// An environment value from HKEY_LOCAL_MACHINE, else HKEY_CURRENT_USER; empty
// when neither holds one other than "DEFAULT_VALUE".
std::string GetEnvValue(std::u16string_view name);
// The stored (enciphered) device identifier of kind 1 to 4, as stored.
std::string GetStoredOaid(int32_t kind);
uint64_t GetAppStoreLaunchTime();
