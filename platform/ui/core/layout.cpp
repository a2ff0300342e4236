// Places the control tree: layouts stack their flowing children along their
// direction, floating children sit at their pos, hidden ones take no space
// (see the rules at the top of ui.h).
#include <algorithm>

#include "platform/ui/ui.h"

namespace platform::ui {

// The one way the functions below write a control's rectangle and clear its layout flag;
// everything else they only read.
struct LayoutAccess {
  static void SetRect(Control& control, const Rect& rect) { control.rect_ = rect; }
  static void Done(Control& control) { control.needs_layout_ = false; }
};

namespace {

// What one layout run passes down the recursion. It holds references, so it must not outlive the
// call to Skin::Layout that builds it.
struct Context {
  const TextMeasure& measure;
  const Skin& skin;
};

// Empties the rectangles of a whole subtree, so that nothing hidden keeps its place from an
// earlier layout.
void Clear(Control& control) {
  LayoutAccess::SetRect(control, {});
  for (const auto& child : control.children()) Clear(*child);
}

// Text padding may be negative, so the sum is held at zero or above.
int TextExtent(const Control& control, const Context& ctx) {
  const Rect& tp = control.text_padding();
  return std::max(0, ctx.measure.TextWidth(control.text(), ctx.skin.FindFont(control.font())) + tp.left + tp.right);
}

void Place(Control& control, const Rect& rect, const Context& ctx);

// The pos counts from the parent's top left corner. With a parent at 100,50, a pos of 10,10,0,0
// and a fixed size of 80 by 20, the result is 110,60,190,80.
Rect FloatRect(const Control& child, const Rect& parent) {
  const Rect& pos = child.float_pos();
  Rect r{parent.left + pos.left, parent.top + pos.top, parent.left + pos.right, parent.top + pos.bottom};
  // A pos that gives only the corner takes the fixed size for the rest.
  if (pos.right <= pos.left) r.right = r.left + child.fixed_width();
  if (pos.bottom <= pos.top) r.bottom = r.top + child.fixed_height();
  return r;
}

// One child's extent along the stacking direction, or nullopt when it
// shares what is left.
std::optional<int> MainExtent(const Control& child, bool vertical, const Context& ctx) {
  // Both passes of LayoutChildren ask this and must get the same answer, or the count of sharing
  // children would be wrong. Auto width matters here only in a horizontal layout; no height is
  // ever taken from the text.
  const int fixed = vertical ? child.fixed_height() : child.fixed_width();
  if (fixed > 0) return fixed;
  if (!vertical && child.auto_width()) return TextExtent(child, ctx);
  return std::nullopt;
}

// Works in two passes: the first adds up fixed extents and padding, the second hands out the rest
// and places each child. In a width of 100 with one child fixed at 30 and three sharing, all
// without padding, 70 is left and the shares are 23, 23 and 24.
void LayoutChildren(Control& layout, const Context& ctx) {
  const bool vertical = layout.kind() == ControlKind::kVerticalLayout;
  const Rect& area = layout.rect();
  const int main_size = vertical ? area.height() : area.width();

  // First pass: what the fixed children and every padding take.
  long used = 0;
  int shared = 0;
  for (const auto& child : layout.children()) {
    if (!child->visible() || child->is_float()) continue;
    const Rect& p = child->padding();
    used += vertical ? p.top + p.bottom : p.left + p.right;
    if (auto extent = MainExtent(*child, vertical, ctx)) {
      used += *extent;
    } else {
      ++shared;
    }
  }
  // When the fixed children need more than there is, sharing ones get nothing and the fixed ones
  // run past the edge.
  const int left_over = static_cast<int>(std::max<long>(0, main_size - used));

  int cursor = vertical ? area.top : area.left;
  int shares_given = 0;
  for (const auto& child : layout.children()) {
    if (!child->visible()) {
      Clear(*child);
      continue;
    }
    if (child->is_float()) {
      // Floating children leave the cursor alone, so they do not shift their siblings.
      Place(*child, FloatRect(*child, area), ctx);
      continue;
    }
    const Rect& p = child->padding();
    int extent;
    if (auto fixed = MainExtent(*child, vertical, ctx)) {
      extent = *fixed;
    } else {
      // The last sharing child takes the rounding remainder, so the shares
      // fill the layout exactly.
      ++shares_given;
      // Divides only for a sharing child, so `shared` is at least one here.
      extent = shares_given == shared ? left_over - (left_over / shared) * (shared - 1) : left_over / shared;
    }
    const int cross_room = vertical ? area.width() - p.left - p.right : area.height() - p.top - p.bottom;
    int cross = vertical ? child->fixed_width() : child->fixed_height();
    if (cross <= 0) {
      // In a vertical layout an auto-width child is as wide as its text but no wider than the
      // room; a fixed size is not cut down.
      cross = vertical && child->auto_width() ? std::min(TextExtent(*child, ctx), cross_room) : cross_room;
    }
    // Padding larger than the area makes the room negative.
    cross = std::max(0, cross);
    Rect r;
    if (vertical) {
      r.left = area.left + p.left;
      r.top = cursor + p.top;
      r.right = r.left + cross;
      r.bottom = r.top + extent;
      cursor = r.bottom + p.bottom;
    } else {
      r.left = cursor + p.left;
      r.top = area.top + p.top;
      r.right = r.left + extent;
      r.bottom = r.top + cross;
      cursor = r.right + p.right;
    }
    Place(*child, r, ctx);
  }
}

// The rectangle must be set first, because LayoutChildren takes its area from it. The two
// functions call each other down the tree.
void Place(Control& control, const Rect& rect, const Context& ctx) {
  LayoutAccess::SetRect(control, rect);
  if (control.IsLayout()) LayoutChildren(control, ctx);
}

// Estimates widths without a real font: characters below 0x2e80 count half the size, rounded up,
// others all of it. At size 13 that is 7 and 13. A surrogate pair counts once, through its first
// half.
class Estimating : public TextMeasure {
 public:
  int TextWidth(std::u16string_view text, const Font* font) const override {
    const int size = font && font->size > 0 ? font->size : 12;
    int width = 0;
    for (char16_t c : text) {
      if (c >= 0xdc00 && c <= 0xdfff) continue;  // second half of a pair
      width += c < 0x2e80 ? (size + 1) / 2 : size;
    }
    return width;
  }
};

}  // namespace

const TextMeasure& EstimatingTextMeasure() {
  static const Estimating measure;
  return measure;
}

void Skin::Layout(Size size, const TextMeasure& measure) {
  // Falls back to the skin's own window size only when neither side is positive.
  if (size.width <= 0 && size.height <= 0) size = window.size;
  client = size;
  if (!root) return;
  const Context ctx{measure, *this};
  if (!root->visible()) {
    Clear(*root);
  } else {
    const Rect& p = root->padding();
    Rect r{p.left, p.top, size.width - p.right, size.height - p.bottom};
    if (root->fixed_width() > 0) r.right = r.left + root->fixed_width();
    if (root->fixed_height() > 0) r.bottom = r.top + root->fixed_height();
    // Padding wider than the client area would turn the rectangle inside out; it becomes empty
    // instead.
    r.right = std::max(r.left, r.right);
    r.bottom = std::max(r.top, r.bottom);
    Place(*root, r, ctx);
  }
  LayoutAccess::Done(*root);
}

// An unknown id gets the first font of the skin, and nullptr comes back only if there are none, so
// callers must allow for it.
const Font* Skin::FindFont(int id) const {
  for (const Font& font : fonts) {
    if (font.id == id) return &font;
  }
  return fonts.empty() ? nullptr : &fonts.front();
}

Control* Skin::FindControl(std::string_view name) const { return root ? root->FindControl(name) : nullptr; }

}  // namespace platform::ui
