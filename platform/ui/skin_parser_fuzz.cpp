// Skin XML from arbitrary bytes: parsing either fails with a message or
// gives a tree that lays out and is searched without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ui/ui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto skin = platform::ui::ParseSkin(xml, "fuzz.xml", nullptr, &error);
  if (!skin) {
    if (error.empty()) __builtin_trap();  // a failure always says why
    return 0;
  }
  skin->Layout();
  skin->Layout({1, 1});
  if (auto* control = skin->FindControl("a")) {
    control->SetVisible(!control->visible());
    skin->Layout();
  }
  return 0;
}
