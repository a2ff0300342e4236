// Runs codec steps in order and stops at the first that does not succeed,
// returning its result: how a record reads or writes its fields.
#pragma once

#include "farsel_sdk/src/report/codec/codec.h"

namespace codec {

template <typename... Steps>
int Sequence(Steps&&... steps) {
  int rc = kOk;
  (void)((rc == kOk && (rc = steps()) == kOk) && ...);
  return rc;
}

}  // namespace codec
