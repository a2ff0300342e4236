// The window's shown controls as a property of its X window, for tools that
// look at the screen from outside the process (the windowed end-to-end tests,
// the windowed demo, the first-frame benchmark): what an accessibility tree
// gives such tools for other toolkits. Written after a frame is drawn, and
// only when it changed.
#include <gdk/gdk.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/machine/text.h"
#include "platform/ui/gtk/gtk_internal.h"

namespace platform::ui::gtk {

namespace {

// `scale`: X window pixels per client unit.
void Describe(const Control& c, double scale, nlohmann::json& out) {
  if (!c.IsShown() || c.rect().width() <= 0 || c.rect().height() <= 0) return;
  if (!c.name().empty()) {
    const Rect& r = c.rect();
    const auto at = [scale](int v) { return std::lround(v * scale); };
    nlohmann::json item{{"name", c.name()},
                        {"kind", std::string(KindName(c.kind()))},
                        {"rect", {at(r.left), at(r.top), at(r.right), at(r.bottom)}},
                        {"enabled", c.enabled()}};
    if (!c.text().empty()) item["text"] = text::Utf16ToUtf8(c.text());
    if (c.kind() == ControlKind::kOption) item["selected"] = static_cast<const Option&>(c).selected();
    if (c.kind() == ControlKind::kProgress) item["value"] = static_cast<const Progress&>(c).value();
    out.push_back(std::move(item));
  }
  for (const auto& child : c.children()) Describe(*child, scale, out);
}

}  // namespace

void GtkNative::PublishShownControls() {
  GdkWindow* window = gtk_widget_get_window(widget_);
  const Skin* skin = host_.skin();
  if (!window || !skin || !skin->root) return;
  // GDK's places are the desktop's logical pixels; the X window's are
  // that many times more.
  const int device = gdk_window_get_scale_factor(window);
  nlohmann::json controls = nlohmann::json::array();
  Describe(*skin->root, scale_ * device, controls);
  const Size shown = Shown();
  const nlohmann::json description{
      {"class", host_.WindowClassName()},
      {"client",
       {shadow_ * device, shadow_ * device, (shadow_ + shown.width) * device, (shadow_ + shown.height) * device}},
      {"controls", std::move(controls)}};
  std::string value = description.dump();
  if (value == published_) return;
  published_ = std::move(value);
  gdk_property_change(window, gdk_atom_intern_static_string(gtk_testing::kShownControlsProperty),
                      gdk_atom_intern_static_string("UTF8_STRING"), 8, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(published_.data()), static_cast<gint>(published_.size()));
}

}  // namespace platform::ui::gtk
