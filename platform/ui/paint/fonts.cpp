#include "platform/ui/paint/fonts.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include "platform/ui/core/log.h"

namespace platform::ui::paint {

namespace {

constexpr char kFamily[] = "Noto Sans CJK SC";

// Every request, whatever family it names, becomes the packaged font.
constexpr char kRules[] = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <match target="pattern">
    <edit name="family" mode="assign" binding="strong"><string>Noto Sans CJK SC</string></edit>
  </match>
</fontconfig>)";

// A fontconfig set with only the packaged font's files, found through the
// system's configuration; nullptr when the package is not installed.
FcConfig* PackagedFontConfig() {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(kFamily));
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* found = FcFontList(nullptr, pattern, objects);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  if (!found) return nullptr;
  FcConfig* config = FcConfigCreate();
  int files = 0;
  for (int i = 0; i < found->nfont; ++i) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(found->fonts[i], FC_FILE, 0, &file) == FcResultMatch &&
        FcConfigAppFontAddFile(config, file)) {
      ++files;
    }
  }
  FcFontSetDestroy(found);
  if (files == 0 || !FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(kRules), FcTrue)) {
    FcConfigDestroy(config);
    return nullptr;
  }
  return config;
}

PangoFontMap* FontMap() {
  static PangoFontMap* map = [] {
    PangoFontMap* m = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (FcConfig* config = PackagedFontConfig()) {
      pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(m), config);
      FcConfigDestroy(config);  // the font map holds its own reference
    } else {
      Log("the font Noto Sans CJK SC is not installed (fonts-noto-cjk); drawing with system fonts");
    }
    return m;
  }();
  return map;
}

}  // namespace

PangoContext* Context() {
  static PangoContext* context = [] {
    PangoContext* c = pango_font_map_create_context(FontMap());
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(c, options);
    cairo_font_options_destroy(options);
    return c;
  }();
  return context;
}

PangoFontDescription* Describe(const Font* font) {
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, font && !font->name.empty() ? font->name.c_str() : kFamily);
  pango_font_description_set_absolute_size(desc, (font && font->size > 0 ? font->size : 12) * PANGO_SCALE);
  pango_font_description_set_weight(desc, font && font->bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, font && font->italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return desc;
}

std::string ResolvedFamily(const Font* font) {
  PangoFontDescription* desc = Describe(font);
  PangoFont* loaded = pango_font_map_load_font(FontMap(), Context(), desc);
  pango_font_description_free(desc);
  if (!loaded) return {};
  PangoFontDescription* real = pango_font_describe(loaded);
  std::string family = pango_font_description_get_family(real);
  pango_font_description_free(real);
  g_object_unref(loaded);
  return family;
}

}  // namespace platform::ui::paint
