/*
 * Paints a skin's tree of controls with cairo. PaintSkin clips to the window's shape, then
 * PaintControl walks down from the root, laying each control's colours, pictures and text before
 * its children. Pictures come from the ImageCache passed in, text goes through the shared Pango
 * context, and the pushed, hot and focused controls are matched by address against PaintState.
 * PicturesToPaint makes the same walk without drawing and returns picture names in the form
 * ImageCache::Prefetch takes.
 */
#include "platform/ui/paint/painter.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <numbers>

#include "platform/machine/text.h"
#include "platform/ui/paint/fonts.h"

namespace platform::ui::paint {

namespace {

constexpr double kPi = std::numbers::pi;

// The colour is packed as alpha, red, green, blue from the top byte down: 0x80FF0000 becomes red
// 1.0 at alpha 128/255, about 0.5.
void SetColor(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0, (c & 0xff) / 255.0,
                        ((c >> 24) & 0xff) / 255.0);
}

void RectPath(cairo_t* cr, const Rect& r) { cairo_rectangle(cr, r.left, r.top, r.width(), r.height()); }

void RoundRectPath(cairo_t* cr, const Rect& r, const Size& round) {
  // The skin gives the ellipse's width and height; the radius is half.
  const double rx = std::min(round.width / 2.0, r.width() / 2.0);
  const double ry = std::min(round.height / 2.0, r.height() / 2.0);
  if (rx <= 0 || ry <= 0) return RectPath(cr, r);
  // Without a fresh sub-path, cairo_arc would draw a line from any earlier current point to the
  // first corner.
  cairo_new_sub_path(cr);
  // Centre and start angle of each quarter arc, clockwise from the top right; cairo_arc itself
  // adds the straight edges between them.
  const double corners[4][3] = {{r.right - rx, r.top + ry, -kPi / 2},
                                {r.right - rx, r.bottom - ry, 0},
                                {r.left + rx, r.bottom - ry, kPi / 2},
                                {r.left + rx, r.top + ry, kPi}};
  for (const auto& c : corners) {
    cairo_save(cr);
    cairo_translate(cr, c[0], c[1]);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, c[2], c[2] + kPi / 2);
    // Points already in the path stay where they are, so only the translation and scale are
    // undone.
    cairo_restore(cr);
  }
  cairo_close_path(cr);
}

void DrawImage(cairo_t* cr, cairo_surface_t* image, const Rect& r) {
  if (!image || r.width() <= 0 || r.height() <= 0) return;
  const int w = cairo_image_surface_get_width(image);
  const int h = cairo_image_surface_get_height(image);
  if (w <= 0 || h <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, r.left, r.top);
  cairo_scale(cr, static_cast<double>(r.width()) / w, static_cast<double>(r.height()) / h);
  cairo_set_source_surface(cr, image, 0, 0);
  // Padding the edges keeps a stretched picture from fading out at its border.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  // In the picture's own pixels: the scale above turns w x h into exactly r.
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  cairo_restore(cr);
}

// A selected option's picture wins even over the disabled one. A disabled button never shows
// pushed or hot, and a pushed one without a pushed picture can still show hot. The result refers
// to the button's own string and may be empty, which ends in drawing nothing.
const std::string& StateImage(const Button& button, const PaintState& state) {
  if (const auto* option = As<Option>(const_cast<Button*>(&button));
      option && option->selected() && !option->selected_image().empty()) {
    return option->selected_image();
  }
  const std::string* image = &button.normal_image();
  if (!button.enabled()) {
    if (!button.disabled_image().empty()) image = &button.disabled_image();
  } else if (state.pushed == &button && !button.pushed_image().empty()) {
    image = &button.pushed_image();
  } else if (state.hot == &button && !button.hot_image().empty()) {
    image = &button.hot_image();
  }
  return *image;
}

void DrawText(cairo_t* cr, const Control& c, const Skin& skin) {
  if (c.text().empty()) return;
  const Rect& p = c.text_padding();
  const Rect box{c.rect().left + p.left, c.rect().top + p.top, c.rect().right - p.right, c.rect().bottom - p.bottom};
  if (box.width() <= 0 || box.height() <= 0) return;
  const Font* font = skin.FindFont(c.font());

  PangoLayout* layout = pango_layout_new(Context());
  const std::string utf8 = text::Utf16ToUtf8(c.text());
  pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
  PangoFontDescription* desc = Describe(font);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  if (font && font->underline) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  // Pango needs the width, in its own units, both to wrap and to know where to cut for the
  // ellipsis.
  pango_layout_set_width(layout, box.width() * PANGO_SCALE);
  if (c.word_wrap()) {
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, c.align() & kAlignCenter  ? PANGO_ALIGN_CENTER
                                       : c.align() & kAlignRight ? PANGO_ALIGN_RIGHT
                                                                 : PANGO_ALIGN_LEFT);
  } else {
    // One line: a text wider than its area ends in an ellipsis.
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  }
  int width = 0;
  int height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  double x = box.left;
  if (!c.word_wrap()) {  // one line, placed by hand
    // An area 200 wide from 10 with text 80 wide starts at 10 + 120 / 2 = 70. If both bits are
    // set, right wins.
    if (c.align() & kAlignCenter) x = box.left + (box.width() - width) / 2.0;
    if (c.align() & kAlignRight) x = box.right - width;
  }
  // Centred unless a bit says otherwise. Text taller than its area starts above it: top 10, area
  // 20, text 26 gives 7.
  double y = box.top + (box.height() - height) / 2.0;
  if (c.align() & kAlignTop) y = box.top;
  if (c.align() & kAlignBottom) y = box.bottom - height;

  // A disabled colour of 0 counts as not set.
  const Color color = !c.enabled() && c.disabled_text_color() ? c.disabled_text_color() : c.text_color();
  cairo_save(cr);
  // Text never leaves its text area across (the padding keeps room for what
  // lies over the control's right end, as the browse button over the
  // install folder), nor its control up and down.
  RectPath(cr, Rect{box.left, c.rect().top, box.right, c.rect().bottom});
  cairo_clip(cr);
  SetColor(cr, color);
  cairo_move_to(cr, x, y);
  // Brings the layout in line with this cairo context's transformation and target, as the Pango
  // context is shared.
  pango_cairo_update_layout(cr, layout);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

// The clip set here lasts through the children, so no descendant draws outside its parent, and an
// invisible or empty control hides its whole subtree.
void PaintControl(cairo_t* cr, const Control& c, const Skin& skin, const PaintState& state, ImageCache& images) {
  if (!c.visible()) return;
  const Rect& r = c.rect();
  if (r.width() <= 0 || r.height() <= 0) return;
  cairo_save(cr);
  const auto* progress = As<Progress>(const_cast<Control*>(&c));
  if (progress && progress->border_round().width > 0) {
    RoundRectPath(cr, r, progress->border_round());
  } else {
    RectPath(cr, r);
  }
  cairo_clip(cr);

  if (c.bk_color()) {
    SetColor(cr, c.bk_color());
    cairo_paint(cr);
  }
  DrawImage(cr, images.Get(c.bk_image()), r);
  if (const auto* button = As<Button>(const_cast<Control*>(&c))) {
    DrawImage(cr, images.Get(StateImage(*button, state)), r);
  }
  if (progress && progress->max() > progress->min()) {
    const double share = static_cast<double>(progress->value() - progress->min()) / (progress->max() - progress->min());
    // Rounded to the nearest pixel: value 50 of 0 to 200 on 301 pixels is 75.25, so 75. A value
    // below the minimum gives no fill, and one above the maximum is cut by the control's clip.
    const int fill = static_cast<int>(r.width() * share + 0.5);
    if (fill > 0) {
      cairo_save(cr);
      cairo_rectangle(cr, r.left, r.top, fill, r.height());
      cairo_clip(cr);
      // Drawn at the full size and clipped, so progress uncovers the picture rather than
      // stretching it.
      DrawImage(cr, images.Get(progress->fore_image()), r);
      cairo_restore(cr);
    }
  }
  DrawText(cr, c, skin);
  if (const auto* edit = As<Edit>(const_cast<Control*>(&c));
      edit && state.focused == edit && edit->focus_border_color()) {
    SetColor(cr, edit->focus_border_color());
    cairo_set_line_width(cr, 1);
    // Half a pixel inwards, a line one unit wide covers whole pixels and stays inside the clip.
    cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, r.width() - 1, r.height() - 1);
    cairo_stroke(cr);
  }
  for (const auto& child : c.children()) PaintControl(cr, *child, skin, state, images);
  cairo_restore(cr);
}

// Keep these tests in step with PaintControl: a picture drawn there but not listed here is decoded
// only when painting asks for it. Names may repeat; Prefetch skips the duplicates.
void CollectPictures(const Control& c, const PaintState& state, std::vector<std::string>& names) {
  if (!c.visible() || c.rect().width() <= 0 || c.rect().height() <= 0) return;
  auto add = [&names](const std::string& name) {
    if (!name.empty()) names.push_back(name);
  };
  add(c.bk_image());
  if (const auto* button = As<Button>(const_cast<Control*>(&c))) add(StateImage(*button, state));
  if (const auto* progress = As<Progress>(const_cast<Control*>(&c));
      progress && progress->max() > progress->min() && progress->value() > progress->min()) {
    add(progress->fore_image());
  }
  for (const auto& child : c.children()) CollectPictures(*child, state, names);
}

}  // namespace

std::vector<std::string> PicturesToPaint(const Skin& skin, const PaintState& state) {
  std::vector<std::string> names;
  if (skin.root) CollectPictures(*skin.root, state, names);
  return names;
}

void PaintSkin(cairo_t* cr, const Skin& skin, const PaintState& state, ImageCache& images) {
  if (!skin.root) return;
  cairo_save(cr);
  const Rect window{0, 0, skin.client.width, skin.client.height};
  // Both sides must be positive, otherwise the window stays square and unclipped.
  if (skin.window.round_corner.width > 0 && skin.window.round_corner.height > 0) {
    RoundRectPath(cr, window, skin.window.round_corner);
    cairo_clip(cr);
  }
  PaintControl(cr, *skin.root, skin, state, images);
  cairo_restore(cr);
}

}  // namespace platform::ui::paint
