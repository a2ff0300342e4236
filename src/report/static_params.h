// The report parameters measured once at start-up and sent with every event
// (24 keys), and the SDK configuration the installer starts the SDK with.
// Nothing here fails: a source that cannot be read gives its fixed default.
#pragma once

#include <cstdint>
#include <string>

#include "farsel_sdk/src/report/farsel_client.h"

namespace param {

// app_key, debug_app_key and the report server from the deployment
// settings, debug from the registry switch, db_path the product's "db"
// folder (created) as a host path, and the machine's ANSI code page. Other
// fields keep what the caller put there.
void FillFarselConfig(FarselConfig& config);

// Adds the 24 static parameters.
void InitStaticParams(Farsel::ParamMap& params);

// "Intel", "AMD", "Other" or "Unknown", and the processor's brand text.
void GetCpuVendor(std::string& vendor, std::string& brand);

// The stored identifier of the kind (1 Windows, 2 PC, 3 mobile, 4 old PC),
// deciphered with the device id; empty when none is stored or it does not
// decipher.
std::string GetOaid(int32_t kind);

// "windows_manufacturer": the emulated BIOS key's "SystemManufacturer"; when
// it has none, the firmware's manufacturer, which is stored there then.
std::string SystemManufacturer();

// Installed memory in whole GiB as text.
std::string PhysicalMemoryText();

}  // namespace param
