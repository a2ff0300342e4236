// The developer switch of the request layer's debug dump.
#pragma once

namespace web_client::curl {

// True when the HKLM value "DEV_enable_backend_debug" under the product key
// is the 64-bit number 1. Read once, the first time it is asked.
bool IsBackendDebugEnabled();

}  // namespace web_client::curl
