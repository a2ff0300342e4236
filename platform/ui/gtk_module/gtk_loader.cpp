// CreateGtkRuntime for the installer program: the GTK back end is a module
// carried inside the program (platform/files/embedded_file.h), loaded the first
// time a window runtime is asked for. A silent run never maps GTK and the
// dozens of libraries under it, which were most of the program's start-up.
#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/files/embedded_file.h"
#include "platform/ui/gtk_module/gtk_module.h"
#include "platform/ui/paint/fonts.h"
#include "platform/ui/ui_window.h"

namespace platform::ui {
namespace {

using CreateFunction = Runtime* (*)(std::string*);

struct Loaded {
  CreateFunction create = nullptr;
  std::string error;
};

Loaded Load() {
  Loaded loaded;
  std::string why;
  const auto path = embedded_file::Stage(embedded_file::kType, embedded_file::kGtkModule, &why);
  if (!path) {
    loaded.error = "the window toolkit module cannot be staged: " + why;
    return loaded;
  }
  // Kept for the life of the process: GTK cannot be unloaded.
  void* handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    loaded.error = std::string("the window toolkit cannot be loaded: ") + (error ? error : "unknown error");
    return loaded;
  }
  loaded.create = reinterpret_cast<CreateFunction>(::dlsym(handle, kGtkModuleEntry));
  if (loaded.create == nullptr) loaded.error = "the window toolkit module has no entry point";
  return loaded;
}

}  // namespace

std::unique_ptr<Runtime> CreateGtkRuntime(std::string* error) {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] {
    // The fonts are made ready meanwhile: loading GTK and opening the
    // display take longer, and the first window's layout and frame need them.
    paint::PrepareFonts();
    loaded = Load();
  });
  std::unique_ptr<Runtime> runtime;
  if (loaded.create == nullptr) {
    if (error) *error = loaded.error;
  } else {
    runtime.reset(loaded.create(error));
  }
  // Waited for here, with or without a runtime, once GTK has had its time:
  // the first window needs the fonts at once, and a run that goes on without
  // one may end soon after, when HarfBuzz frees what the thread may still use.
  paint::FinishPreparingFonts();
  return runtime;
}

}  // namespace platform::ui
