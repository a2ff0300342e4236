#include "src/wrapper/box_window.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/base/encoding.h"
#include "common/log/logger.h"
#include "platform/process/process_stop.h"
#include "src/global_config.h"

namespace box_window {
namespace {

std::function<void(platform::ui::Window&)>& Observer() {
  static std::function<void(platform::ui::Window&)> observer;
  return observer;
}

// The boxes whose modal loop runs, innermost last; window thread only.
std::vector<platform::ui::Window*>& OpenBoxes() {
  static std::vector<platform::ui::Window*> boxes;
  return boxes;
}

}  // namespace

ScopedBoxRuntime::ScopedBoxRuntime() {
  if (platform::ui::Runtime::Current()) {
    ok_ = true;
    return;
  }
  std::string error;
  own_ = platform::ui::CreateGtkRuntime(&error);
  ok_ = own_ != nullptr;
  if (!ok_) LogCallSite("[messagebox] no window runtime: {}")(error);
}

ScopedBoxRuntime::~ScopedBoxRuntime() = default;

std::u16string BoxTitle() {
  const auto& name = GlobalConfig::GetInstance().install_config.display_name;
  if (name && !name->empty()) return base::Utf8ToWide(*name);
  return u"岚舟拾贝匣";
}

uint32_t RunModal(const ScopedBoxRuntime& runtime, platform::ui::Window& box, platform::ui::Window* owner,
                  const std::function<void()>& setup) {
  if (!runtime.ok()) return 0;
  // Once the run stops nobody is asked anything: a box that would open now
  // (a notice the stopping job sent) answers as one the window manager
  // closed.
  if (platform::ProcessStopRequested()) {
    LogCallSite("[messagebox] {} not shown: the run stops")(box.WindowClassName());
    return 0;
  }
  std::string error;
  // No position: the toolkit centres the box on its owner, or on the screen.
  if (!box.Create({owner, BoxTitle(), std::nullopt, nullptr}, &error)) {
    LogCallSite("[messagebox] {} not shown: {}")(box.WindowClassName(), error);
    return 0;
  }
  if (setup) setup();
  if (Observer()) Observer()(box);
  box.CenterWindow();
  OpenBoxes().push_back(&box);
  // A stop while the box waits closes it, as the window manager's close
  // would; one that came since the check above closes it at once.
  const platform::ScopedProcessStopCallback stop([handle = box.Handle()] { handle.Close(0); });
  const int code = box.ShowModal();
  OpenBoxes().erase(std::find(OpenBoxes().begin(), OpenBoxes().end(), &box));
  return code < 0 ? 0 : static_cast<uint32_t>(code);
}

void CloseOpenBoxes() {
  for (platform::ui::Window* box : OpenBoxes()) box->Close(0);
}

void SetOpenObserver(std::function<void(platform::ui::Window& box)> observer) { Observer() = std::move(observer); }

}  // namespace box_window
