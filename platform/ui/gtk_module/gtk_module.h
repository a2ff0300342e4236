// The entry point of the window toolkit's GTK module.
#pragma once

namespace platform::ui {

// Runtime* (std::string* error): CreateGtkRuntime inside the module.
inline constexpr char kGtkModuleEntry[] = "nuvarel_create_gtk_runtime";

}  // namespace platform::ui
