#include "platform/ui/paint/fonts.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ui/core/log.h"

namespace platform::ui::paint {

namespace {

constexpr char kFamily[] = "Noto Sans CJK SC";

// Every request, whatever family it names, becomes the packaged font.
constexpr char kRules[] = R"(
  <match target="pattern">
    <edit name="family" mode="assign" binding="strong"><string>Noto Sans CJK SC</string></edit>
  </match>)";

std::string XmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The files of the packaged font, as the system's configuration lists them.
std::vector<std::string> PackagedFontFiles() {
  std::vector<std::string> files;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(kFamily));
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* found = FcFontList(nullptr, pattern, objects);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  if (!found) return files;
  for (int i = 0; i < found->nfont; ++i) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(found->fonts[i], FC_FILE, 0, &file) == FcResultMatch) {
      files.emplace_back(reinterpret_cast<const char*>(file));
    }
  }
  FcFontSetDestroy(found);
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// A set of exactly those files' faces, read from the folders' font caches
// that the system keeps (fc-cache): the files' folders with everything in
// them refused but the files. Adding the files one by one instead makes
// fontconfig read every face of the collections again (some 120 ms for the
// two CJK files), and that was most of the window's first frame.
FcConfig* CachedConfig(const std::vector<std::string>& files) {
  std::string xml = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
)";
  std::set<std::string> folders;
  for (const std::string& file : files) folders.insert(std::filesystem::path(file).parent_path().string());
  for (const std::string& folder : folders) xml += "  <dir>" + XmlEscaped(folder) + "</dir>\n";
  if (FcStrList* caches = FcConfigGetCacheDirs(nullptr)) {
    while (FcChar8* cache = FcStrListNext(caches)) {
      xml += "  <cachedir>" + XmlEscaped(reinterpret_cast<const char*>(cache)) + "</cachedir>\n";
    }
    FcStrListDone(caches);
  }
  xml += "  <selectfont>\n    <rejectfont><glob>*</glob></rejectfont>\n    <acceptfont>";
  for (const std::string& file : files) xml += "<glob>" + XmlEscaped(file) + "</glob>";
  xml += "</acceptfont>\n  </selectfont>";
  xml += kRules;
  xml += "\n</fontconfig>\n";
  FcConfig* config = FcConfigCreate();
  if (!FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue) ||
      !FcConfigBuildFonts(config)) {
    FcConfigDestroy(config);
    return nullptr;
  }
  // A glob that matched nothing (a name with glob characters) leaves no font.
  FcFontSet* fonts = FcConfigGetFonts(config, FcSetSystem);
  if (!fonts || fonts->nfont == 0) {
    FcConfigDestroy(config);
    return nullptr;
  }
  return config;
}

// The same set made by reading the files themselves: slower, for a system
// whose caches cannot be had.
FcConfig* ScannedConfig(const std::vector<std::string>& files) {
  FcConfig* config = FcConfigCreate();
  int added = 0;
  for (const std::string& file : files) {
    if (FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file.c_str()))) ++added;
  }
  const std::string rules = std::string(R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>)") + kRules + "\n</fontconfig>\n";
  if (added == 0 || !FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(rules.c_str()), FcTrue)) {
    FcConfigDestroy(config);
    return nullptr;
  }
  return config;
}

// A fontconfig set with only the packaged font's faces, found through the
// system's configuration; nullptr when the package is not installed.
FcConfig* PackagedFontConfig() {
  const std::vector<std::string> files = PackagedFontFiles();
  if (files.empty()) return nullptr;
  if (FcConfig* config = CachedConfig(files)) return config;
  return ScannedConfig(files);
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

PangoContext* MakeContext() {
  PangoContext* c = pango_font_map_create_context(FontMap());
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(c, options);
  cairo_font_options_destroy(options);
  return c;
}

// Opens the font's faces (the files, their tables, the shaper) by measuring
// a line in the regular and the bold weight, as a layout would: what a
// window's first layout or frame otherwise waits for. Only measures, never
// draws, so the context is left as a first layout finds it.
void LoadFaces(PangoContext* context) {
  static constexpr char kSample[] = "Nuvarel 0123456789 %, \u5b89\u88c5\u5f15\u64ce";
  for (bool bold : {false, true}) {
    Font font;
    font.bold = bold;
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_text(layout, kSample, -1);
    PangoFontDescription* desc = Describe(&font);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
  }
}

// Waits, as a last resort, for a preparation that nobody finished.
struct Preparation {
  std::mutex mutex;
  bool started = false;
  std::thread thread;
  ~Preparation() {
    std::lock_guard lock(mutex);
    if (thread.joinable()) thread.join();
  }
};

Preparation& ThePreparation() {
  static Preparation preparation;
  return preparation;
}

}  // namespace

PangoContext* Context() {
  // A caller that comes while PrepareFonts' thread is in here waits for it.
  static PangoContext* context = [] {
    PangoContext* c = MakeContext();
    LoadFaces(c);
    return c;
  }();
  return context;
}

void PrepareFonts() {
  Preparation& preparation = ThePreparation();
  std::lock_guard lock(preparation.mutex);
  if (preparation.started) return;
  preparation.started = true;
  preparation.thread = std::thread([] { Context(); });
}

void FinishPreparingFonts() {
  Preparation& preparation = ThePreparation();
  std::lock_guard lock(preparation.mutex);
  if (preparation.thread.joinable()) preparation.thread.join();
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
