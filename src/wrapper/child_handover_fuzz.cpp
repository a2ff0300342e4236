// Messages of any shape on the hand-over channel: the check never throws and
// accepts nothing but the expected sender's message with the exact token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/wrapper/child_handover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static child_handover::Listener listener(1, "0123456789abcdef0123456789abcdef", [] {});
  listener.ExpectChild(42);
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool accepted = listener.Accepts({text, 42, 0});
  if (accepted && text.find("0123456789abcdef0123456789abcdef") == std::string::npos) std::abort();
  listener.Accepts({text, 43, 0}) ? std::abort() : void();
  return 0;
}
