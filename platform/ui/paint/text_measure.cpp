// Text widths through Pango with the toolkit's fonts, for auto-width
// controls.
#include <pango/pango.h>

#include "platform/machine/text.h"
#include "platform/ui/paint/fonts.h"
#include "platform/ui/ui.h"

namespace platform::ui {

namespace {

class PangoMeasure : public TextMeasure {
 public:
  // No wrap width is set, so the result is the full logical width in pixels, not the extent of the
  // ink.
  int TextWidth(std::u16string_view text, const Font* font) const override {
    if (text.empty()) return 0;
    PangoLayout* layout = pango_layout_new(paint::Context());
    const std::string utf8 = text::Utf16ToUtf8(text);
    // The length counts UTF-8 bytes, not characters: 中文 is 2 UTF-16 units but 6 bytes here.
    pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
    PangoFontDescription* desc = paint::Describe(font);
    pango_layout_set_font_description(layout, desc);
    // The layout keeps its own copy of the description, so this one can go at once.
    pango_font_description_free(desc);
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
    return width;
  }
};

}  // namespace

const TextMeasure& FontTextMeasure() {
  static const PangoMeasure measure;
  return measure;
}

}  // namespace platform::ui
