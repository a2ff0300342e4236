#include "common/web_client/backend_debug.h"

namespace web_client::curl {

bool IsBackendDebugEnabled() {
  static const bool enabled = false;  // registry read lands with the registry helpers
  return enabled;
}

}  // namespace web_client::curl
