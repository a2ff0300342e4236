// The SDK's active configuration, as FarselClient::config() returns it.
// Written once by the SDK's start-up, on the start-up thread, before any event
// is reported; read without a lock afterwards.
#pragma once

#include "farsel_sdk/src/report/farsel_client.h"

namespace Farsel {

FarselConfig& MutableActiveConfig();

}  // namespace Farsel
