// The entry point of the window toolkit's GTK module (see CMakeLists.txt):
// the program loads the module only when it shows a window, so runs without
// one never load GTK and its libraries.
#include <memory>
#include <string>

#include "platform/ui/ui_window.h"

extern "C" __attribute__((visibility("default"))) platform::ui::Runtime* nuvarel_create_gtk_runtime(
    std::string* error) {
  return platform::ui::CreateGtkRuntime(error).release();
}
