// The control tree: attributes and the changes the program makes at run
// time. Every change that can move or resize something marks the root as
// needing a new layout.
#include <algorithm>

#include "platform/ui/ui.h"

namespace platform::ui {

// The skin parser matches XML element names against these strings, so changing one changes which
// elements a skin may use.
std::string_view KindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::kVerticalLayout:
      return "VerticalLayout";
    case ControlKind::kHorizontalLayout:
      return "HorizontalLayout";
    case ControlKind::kLabel:
      return "Label";
    case ControlKind::kButton:
      return "Button";
    case ControlKind::kOption:
      return "Option";
    case ControlKind::kEdit:
      return "Edit";
    case ControlKind::kProgress:
      return "Progress";
  }
  return "Control";
}

Control::Control(ControlKind kind, std::string name)
    : kind_(kind), name_(std::move(name)), align_(kAlignLeft | kAlignVCenter) {}

Control::~Control() = default;

bool Control::IsLayout() const {
  return kind_ == ControlKind::kVerticalLayout || kind_ == ControlKind::kHorizontalLayout;
}

// Takes ownership of the child. The returned pointer stays good while the child is in the tree,
// since a growing vector moves the unique_ptrs and not the controls. If this is no layout, the
// child passed in is destroyed and nullptr comes back.
Control* Control::Add(std::unique_ptr<Control> child) {
  if (!IsLayout() || !child) return nullptr;
  child->parent_ = this;
  children_.push_back(std::move(child));
  Invalidate();
  return children_.back().get();
}

// Searches depth first, a control before its children, so the first of several equal names in tree
// order wins. An empty name matches nothing, which keeps unnamed controls from being found.
Control* Control::FindControl(std::string_view name) {
  if (name.empty()) return nullptr;
  if (name_ == name) return this;
  for (const auto& child : children_) {
    if (Control* found = child->FindControl(name)) return found;
  }
  return nullptr;
}

// The flag and the callback are used on the topmost control only. A subtree that is still detached
// marks its own top; Add then marks the tree it joins. Skin::Layout clears the flag.
void Control::Invalidate() {
  Control* root = this;
  while (root->parent_) root = root->parent_;
  root->needs_layout_ = true;
  if (root->redraw_) root->redraw_();
}

// Asks for painting without a new layout, so it suits only changes that leave every rectangle as
// it is.
void Control::Redraw() {
  Control* root = this;
  while (root->parent_) root = root->parent_;
  if (root->redraw_) root->redraw_();
}

void Control::SetFixedWidth(int width) {
  // Zero is the layout's sign for "no fixed size", and negative values are folded into it.
  fixed_width_ = std::max(0, width);
  Invalidate();
}

void Control::SetFixedHeight(int height) {
  fixed_height_ = std::max(0, height);
  Invalidate();
}

void Control::SetAutoWidth(bool on) {
  auto_width_ = on;
  Invalidate();
}

void Control::SetPadding(const Rect& padding) {
  padding_ = padding;
  Invalidate();
}

void Control::SetFloat(bool on, const Rect& pos) {
  float_ = on;
  float_pos_ = pos;
  Invalidate();
}

void Control::SetVisible(bool visible) {
  // Setting the same state again must not cost a new layout.
  if (visible_ == visible) return;
  visible_ = visible;
  Invalidate();
}

// A control counts as shown only if all its ancestors are visible too; visible_ alone does not
// tell.
bool Control::IsShown() const {
  for (const Control* c = this; c; c = c->parent_) {
    if (!c->visible_) return false;
  }
  return true;
}

void Control::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Redraw();
}

void Control::SetText(std::u16string text) {
  text_ = std::move(text);
  // Only an auto-width control changes size with its text.
  auto_width_ ? Invalidate() : Redraw();
}

void Control::SetTextColor(Color color) {
  text_color_ = color;
  Redraw();
}

void Control::SetDisabledTextColor(Color color) {
  disabled_text_color_ = color;
  Redraw();
}

void Control::SetBkColor(Color color) {
  bk_color_ = color;
  Redraw();
}

void Control::SetBkImage(std::string image) {
  bk_image_ = std::move(image);
  Redraw();
}

void Control::SetFont(int id) {
  font_ = id;
  // The layout measures text with this font only for auto-width controls; for others the rectangle
  // cannot change.
  auto_width_ ? Invalidate() : Redraw();
}

void Control::SetAlign(uint32_t align) {
  align_ = align;
  Redraw();
}

void Control::SetTextPadding(const Rect& padding) {
  text_padding_ = padding;
  auto_width_ ? Invalidate() : Redraw();
}

void Control::SetWordWrap(bool on) {
  word_wrap_ = on;
  Redraw();
}

Button::Button(std::string name, ControlKind kind) : Control(kind, std::move(name)) {
  // Replaces the left alignment set by the Control constructor. Options get it too, as they are
  // built through this constructor.
  SetAlign(kAlignCenter | kAlignVCenter);
}

void Button::SetNormalImage(std::string image) {
  normal_image_ = std::move(image);
  Redraw();
}

void Button::SetHotImage(std::string image) {
  hot_image_ = std::move(image);
  Redraw();
}

void Button::SetPushedImage(std::string image) {
  pushed_image_ = std::move(image);
  Redraw();
}

void Button::SetDisabledImage(std::string image) {
  disabled_image_ = std::move(image);
  Redraw();
}

Option::Option(std::string name) : Button(std::move(name), ControlKind::kOption) {}

void Option::SetSelected(bool selected) {
  selected_ = selected;
  Redraw();
}

void Option::SetSelectedImage(std::string image) {
  selected_image_ = std::move(image);
  Redraw();
}

Edit::Edit(std::string name) : Control(ControlKind::kEdit, std::move(name)) {}

void Edit::SetFocusBorderColor(Color color) {
  focus_border_color_ = color;
  Redraw();
}

void Edit::SetNativeBkColor(Color color) {
  native_bk_color_ = color;
  Redraw();
}

Progress::Progress(std::string name) : Control(ControlKind::kProgress, std::move(name)) {}

void Progress::SetRange(int min, int max) {
  min_ = min;
  // Keeps min_ <= max_, which std::clamp requires. SetRange(10, 5) becomes 10..10, and a value of
  // 80 drops to 50 when the range becomes 0..50.
  max_ = std::max(min, max);
  value_ = std::clamp(value_, min_, max_);
  Redraw();
}

void Progress::SetValue(int value) {
  // Clamps to the range in force now, so a caller that changes both must set the range first.
  value_ = std::clamp(value, min_, max_);
  Redraw();
}

void Progress::SetForeImage(std::string image) {
  fore_image_ = std::move(image);
  Redraw();
}

void Progress::SetBorderRound(const Size& round) {
  border_round_ = round;
  Redraw();
}

}  // namespace platform::ui
