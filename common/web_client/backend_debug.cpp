/*
 * Reads the debug dump's registry switch on the first call and keeps the answer in a static, so
 * later changes go unnoticed.
 */
#include "common/web_client/backend_debug.h"

#include "common/base/registry.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"

namespace web_client::curl {

bool IsBackendDebugEnabled() {
  static const bool enabled =
      base::RegReadQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetComponentKey(kComponentOther),
                         u"DEV_enable_backend_debug", 0) == 1;
  return enabled;
}

}  // namespace web_client::curl
