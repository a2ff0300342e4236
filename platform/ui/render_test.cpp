#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <pango/pangofc-fontmap.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/files/fs.h"
#include "platform/ui/paint/fonts.h"
#include "platform/ui/paint/image_cache.h"
#include "platform/ui/paint/painter.h"
#include "platform/ui/png_for_tests.h"
#include "platform/ui/ui.h"
#include "platform/ui/zip_for_tests.h"
#include "testing/scoped_root.h"

namespace platform::ui {
namespace render_test {

constexpr Color kRed = 0xffff0000, kGreen = 0xff00ff00, kBlue = 0xff0000ff, kGrey = 0xff808080, kWhite = 0xffffffff,
                kBackground = 0xff102030;

// A PNG of one colour, or of two halves side by side.
std::string Png(Color left, Color right = 0, int width = 4, int height = 4) {
  if (!right) right = left;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(s);
  for (int half = 0; half < 2; ++half) {
    testing_png::SetColor(cr, half ? right : left);
    cairo_rectangle(cr, half * width / 2.0, 0, width / 2.0, height);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  std::string out = PngBytes(s);
  cairo_surface_destroy(s);
  return out;
}

// An .ico file with one 4 x 4 32-bit image of one colour.
std::string Ico(Color c) {
  std::string out;
  auto put = [&out](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  const uint32_t image_bytes = 40 + 4 * 4 * 4 + 4 * 4;  // header, pixels, mask rows
  put(0, 2), put(1, 2), put(1, 2);                      // reserved, icon, one image
  put(4, 1), put(4, 1), put(0, 1), put(0, 1), put(1, 2), put(32, 2), put(image_bytes, 4), put(22, 4);
  put(40, 4), put(4, 4), put(8, 4), put(1, 2), put(32, 2), put(0, 4), put(0, 4);  // height doubled
  put(0, 4), put(0, 4), put(0, 4), put(0, 4);
  for (int i = 0; i < 16; ++i) put(c, 4);  // BGRA in little-endian order is 0xAARRGGBB
  for (int i = 0; i < 4; ++i) put(0, 4);   // the AND mask: every pixel shown
  return out;
}

constexpr char kSkin[] = R"(<Window size="200,200" roundcorner="8,8">
  <Font id="0" name="微软雅黑" size="16"/>
  <Font id="1" name="微软雅黑" size="14"/>
  <VerticalLayout name="root" bkcolor="#ff102030">
    <HorizontalLayout height="30">
      <Button name="btn" width="40" height="20" padding="10,10,0,0" normalimage="img/red.png"
              hotimage="img/green.png" pushedimage="img/blue.png" disabledimage="img/grey.png"/>
      <Option name="opt" width="16" height="16" padding="10,10,0,0" normalimage="img/red.png"
              selectedimage="img/green.png"/>
      <Label name="halves" width="30" height="10" padding="10,10,0,0" bkimage="img/red_blue.png"/>
      <Label name="missing" width="10" height="10" padding="10,10,0,0" bkimage="img/none.png"/>
      <Label name="corrupt" width="10" height="10" padding="10,10,0,0" bkimage="img/corrupt.png"/>
    </HorizontalLayout>
    <Progress name="bar" width="100" height="10" padding="10,5,0,0" bkimage="img/grey.png"
              foreimage="img/green.png"/>
    <Label name="cjk" width="120" height="30" padding="10,5,0,0" text="中文字样" font="0"
           textcolor="#ff000000" bkcolor="#ffffffff"/>
    <Label name="dimmed" width="120" height="24" padding="10,5,0,0" text="禁用的字" font="1"
           textcolor="#ff000000" disabledtextcolor="#ffff0000" bkcolor="#ffffffff" enabled="false"/>
    <Label name="picture" width="20" height="20" padding="10,5,0,0"/>
    <Label name="placed" width="180" height="40" padding="10,5,0,0" textpadding="4,3,5,2"
           text="中文" font="1" textcolor="#ff000000" bkcolor="#ffffffff"/>
  </VerticalLayout>
</Window>)";

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink([this](std::string_view line) { log_.emplace_back(line); });
    zip_ = testing_zip::MakeZip({{"img/red.png", Png(kRed)},
                                 {"img/green.png", Png(kGreen)},
                                 {"img/blue.png", Png(kBlue)},
                                 {"img/grey.png", Png(kGrey)},
                                 {"img/red_blue.png", Png(kRed, kBlue, 2, 1)},
                                 {"img/corrupt.png", Png(kRed).substr(0, 40)}});
    archive_ = SkinArchive::Open(testing_zip::Span(zip_));
    ASSERT_TRUE(archive_);
    std::string error;
    skin_ = ParseSkin(kSkin, "render.xml", archive_.get(), &error);
    ASSERT_TRUE(skin_) << error;
    renderer_ = std::make_unique<HeadlessRenderer>(archive_);
  }
  void TearDown() override { SetLogSink(nullptr); }

  Control* Get(const char* name) { return skin_->FindControl(name); }
  static std::pair<int, int> Centre(const Control* c) {
    return {(c->rect().left + c->rect().right) / 2, (c->rect().top + c->rect().bottom) / 2};
  }
  Color AtCentre(const Image& image, const char* name) {
    auto [x, y] = Centre(Get(name));
    return image.At(x, y);
  }

  std::string zip_;
  std::shared_ptr<const SkinArchive> archive_;
  std::unique_ptr<Skin> skin_;
  std::unique_ptr<HeadlessRenderer> renderer_;
  std::vector<std::string> log_;
};

TEST_F(RenderTest, BackgroundsImagesAndRoundCorners) {
  const Image image = renderer_->Render(*skin_);
  ASSERT_EQ(image.width, 200);
  ASSERT_EQ(image.height, 200);
  EXPECT_EQ(image.At(100, 195), kBackground);
  EXPECT_EQ(image.At(0, 0) >> 24, 0u);  // cut off by the round corner
  EXPECT_EQ(image.At(199, 199) >> 24, 0u);
  EXPECT_EQ(image.At(4, 0), kBackground);  // just past it
  // A 2 x 1 picture stretched over 30 x 10 keeps its two halves.
  const Rect& halves = Get("halves")->rect();
  EXPECT_EQ(image.At(halves.left + 2, halves.top + 5), kRed);
  EXPECT_EQ(image.At(halves.right - 3, halves.top + 5), kBlue);
  EXPECT_EQ(image.At(halves.left - 1, halves.top + 5), kBackground);  // and no further
}

TEST_F(RenderTest, ButtonAndOptionStatesPickTheirImages) {
  auto* btn = skin_->Find<Button>("btn");
  auto* opt = skin_->Find<Option>("opt");
  const struct Case {
    const char* what;
    bool enabled;
    PaintState state;
    Color colour;
  } cases[] = {
      {"normal", true, {}, kRed},
      {"hot", true, {.hot = btn}, kGreen},
      {"pushed", true, {.hot = btn, .pushed = btn}, kBlue},
      {"another control hot", true, {.hot = opt}, kRed},
      {"disabled", false, {.hot = btn, .pushed = btn}, kGrey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    btn->SetEnabled(c.enabled);
    EXPECT_EQ(AtCentre(renderer_->Render(*skin_, c.state), "btn"), c.colour);
  }
  // A button without a hot image stays normal under the mouse.
  btn->SetEnabled(true);
  btn->SetHotImage("");
  EXPECT_EQ(AtCentre(renderer_->Render(*skin_, {.hot = btn}), "btn"), kRed);

  EXPECT_EQ(AtCentre(renderer_->Render(*skin_), "opt"), kRed);
  opt->SetSelected(true);
  EXPECT_EQ(AtCentre(renderer_->Render(*skin_), "opt"), kGreen);
}

TEST_F(RenderTest, ProgressFillFollowsTheValue) {
  auto* bar = skin_->Find<Progress>("bar");
  const struct Case {
    int value;
    Color quarter, three_quarters;
  } cases[] = {{0, kGrey, kGrey}, {50, kGreen, kGrey}, {100, kGreen, kGreen}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    bar->SetValue(c.value);
    const Image image = renderer_->Render(*skin_);
    const Rect& r = bar->rect();
    const int y = (r.top + r.bottom) / 2;
    EXPECT_EQ(image.At(r.left + r.width() / 4, y), c.quarter);
    EXPECT_EQ(image.At(r.left + r.width() * 3 / 4, y), c.three_quarters);
  }
  // A rounded border cuts the corners of track and fill alike.
  bar->SetBorderRound({10, 10});
  const Image image = renderer_->Render(*skin_);
  const Rect& r = bar->rect();
  EXPECT_EQ(image.At(r.left, r.top), kBackground);
  EXPECT_EQ(image.At(r.right - 1, r.bottom - 1), kBackground);
  EXPECT_EQ(image.At(r.left + 5, r.top), kGreen);
}

// Whether a pixel is text ink: dark or red against the white label.
bool IsInk(Color c) { return (c & 0xffffff) != 0xffffff; }

TEST_F(RenderTest, CjkTextInksItsLabelAndNothingElse) {
  const Image with_text = renderer_->Render(*skin_);
  Get("cjk")->SetText(u"");
  const Image without_text = renderer_->Render(*skin_);
  const Rect& r = Get("cjk")->rect();
  int ink = 0;
  for (int y = 0; y < with_text.height; ++y) {
    for (int x = 0; x < with_text.width; ++x) {
      const bool inside = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
      if (!inside) {
        ASSERT_EQ(with_text.At(x, y), without_text.At(x, y)) << x << "," << y;
      } else if (IsInk(with_text.At(x, y))) {
        ++ink;
      }
    }
  }
  // Four glyphs of 16 px: a real font drew them, not empty boxes.
  EXPECT_GT(ink, 100);
  EXPECT_EQ(paint::ResolvedFamily(skin_->FindFont(0)), "Noto Sans CJK SC");
}

// The files of the packaged font's family as the system lists them, with
// how many faces each holds.
std::map<std::string, int> PackagedFontFaces() {
  std::map<std::string, int> faces;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("Noto Sans CJK SC"));
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* found = FcFontList(nullptr, pattern, objects);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  for (int i = 0; found && i < found->nfont; ++i) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(found->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
    FcPattern* by_file = FcPatternCreate();
    FcPatternAddString(by_file, FC_FILE, file);
    FcObjectSet* index = FcObjectSetBuild(FC_INDEX, nullptr);
    FcFontSet* in_file = FcFontList(nullptr, by_file, index);
    faces[reinterpret_cast<const char*>(file)] = in_file ? in_file->nfont : 0;
    if (in_file) FcFontSetDestroy(in_file);
    FcObjectSetDestroy(index);
    FcPatternDestroy(by_file);
  }
  if (found) FcFontSetDestroy(found);
  return faces;
}

// The toolkit draws with every face of the packaged font's files and with
// nothing else, taken from the font caches the system keeps: reading the
// two CJK collections' faces from the files instead is most of a first
// frame's time. Made on the thread a program starts before its first window.
TEST(FontsTest, ThePackagedFontsFacesComeFromTheSystemsFontCaches) {
  paint::PrepareFonts();
  PangoFontMap* map = pango_context_get_font_map(paint::Context());
  FcConfig* config = pango_fc_font_map_get_config(PANGO_FC_FONT_MAP(map));
  ASSERT_TRUE(config);
  const std::map<std::string, int> expected = PackagedFontFaces();
  ASSERT_FALSE(expected.empty()) << "fonts-noto-cjk is not installed";
  FcFontSet* scanned = FcConfigGetFonts(config, FcSetApplication);
  EXPECT_TRUE(!scanned || scanned->nfont == 0);
  FcFontSet* cached = FcConfigGetFonts(config, FcSetSystem);
  ASSERT_TRUE(cached);
  std::map<std::string, int> faces;
  for (int i = 0; i < cached->nfont; ++i) {
    FcChar8* file = nullptr;
    ASSERT_EQ(FcPatternGetString(cached->fonts[i], FC_FILE, 0, &file), FcResultMatch);
    ++faces[reinterpret_cast<const char*>(file)];
  }
  EXPECT_EQ(faces, expected);
  for (bool bold : {false, true}) {
    Font font;
    font.name = "微软雅黑";
    font.bold = bold;
    EXPECT_EQ(paint::ResolvedFamily(&font), "Noto Sans CJK SC") << bold;
  }
}

// The box around the ink inside a control's rectangle.
Rect InkBox(const Image& image, const Rect& r) {
  Rect box{r.right, r.bottom, r.left, r.top};
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      if (!IsInk(image.At(x, y))) continue;
      box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x + 1), std::max(box.bottom, y + 1)};
    }
  }
  return box;
}

TEST_F(RenderTest, TextIsPlacedByItsPaddingAlignmentAndWrap) {
  Control* label = Get("placed");
  renderer_->Render(*skin_);
  // The text box: the label less its text padding 4,3,5,2.
  const Rect r = label->rect();
  const Rect text{r.left + 4, r.top + 3, r.right - 5, r.bottom - 2};
  const int mid_x = (text.left + text.right) / 2, mid_y = (text.top + text.bottom) / 2;
  const struct Case {
    const char* what;
    uint32_t align;
    bool (*ok)(const Rect& ink, const Rect& text, int mid_x, int mid_y);
  } cases[] = {
      {"left", kAlignLeft | kAlignVCenter,
       [](const Rect& ink, const Rect& t, int, int my) {
         return ink.left >= t.left && ink.left <= t.left + 3 && std::abs((ink.top + ink.bottom) / 2 - my) <= 3;
       }},
      {"center", kAlignCenter | kAlignVCenter,
       [](const Rect& ink, const Rect&, int mx, int) { return std::abs((ink.left + ink.right) / 2 - mx) <= 3; }},
      {"right", kAlignRight | kAlignVCenter,
       [](const Rect& ink, const Rect& t, int, int) { return ink.right <= t.right && ink.right >= t.right - 4; }},
      {"top", kAlignLeft | kAlignTop,
       [](const Rect& ink, const Rect& t, int, int) { return ink.top >= t.top && ink.top <= t.top + 5; }},
      {"bottom", kAlignLeft | kAlignBottom,
       [](const Rect& ink, const Rect& t, int, int) { return ink.bottom <= t.bottom && ink.bottom >= t.bottom - 6; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    label->SetAlign(c.align);
    const Rect ink = InkBox(renderer_->Render(*skin_), r);
    EXPECT_TRUE(c.ok(ink, text, mid_x, mid_y))
        << "ink " << ink.left << "," << ink.top << "," << ink.right << "," << ink.bottom;
  }

  // Sixteen 14 px characters do not fit in 171 px: one clipped line, or
  // two lines when wrapped.
  label->SetAlign(kAlignLeft | kAlignTop);
  label->SetText(u"中文字样中文字样中文字样中文字样");
  const Rect one_line = InkBox(renderer_->Render(*skin_), r);
  EXPECT_GT(one_line.height(), 8);
  EXPECT_LT(one_line.height(), 18);
  label->SetWordWrap(true);
  const Rect wrapped = InkBox(renderer_->Render(*skin_), r);
  EXPECT_GT(wrapped.height(), 24);
  EXPECT_LE(wrapped.right, text.right);
}

// A single line wider than its text area stops at the area's right end
// (the text padding keeps room for what lies over the control there) and
// ends in an ellipsis; a line that fits is drawn whole.
TEST_F(RenderTest, ALongLineEndsInAnEllipsisInsideItsTextArea) {
  Control* label = Get("placed");
  renderer_->Render(*skin_);  // lays the tree out
  const Rect r = label->rect();
  const Rect text{r.left + 4, r.top + 3, r.right - 5, r.bottom - 2};
  // The ink of the last 12 columns of the text area, and how far the ink
  // reaches.
  const auto tail = [&](const Image& image) {
    return InkBox(image, Rect{text.right - 12, r.top, text.right, r.bottom});
  };
  const struct Case {
    const char* what;
    uint32_t align;
  } cases[] = {{"left", kAlignLeft | kAlignVCenter}, {"center", kAlignCenter | kAlignVCenter}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    label->SetAlign(c.align);
    label->SetText(u"中文字样中文字样中文字样中文字样");  // 16 x 14 px in 171 px
    const Image image = renderer_->Render(*skin_);
    const Rect ink = InkBox(image, r);
    EXPECT_LE(ink.right, text.right);
    EXPECT_LE(ink.left, text.left + 3);
    // The dots of the ellipsis: low ink, where a clipped glyph would stand
    // almost the line's height.
    const Rect dots = tail(image);
    EXPECT_GT(dots.width(), 0);
    EXPECT_LE(dots.height(), 4) << "tail ink " << dots.left << "," << dots.top << "," << dots.right << ","
                                << dots.bottom;
  }
  label->SetAlign(kAlignLeft | kAlignVCenter);
  label->SetText(u"中文字样中文字样");  // fits: no ellipsis
  const Rect whole = InkBox(renderer_->Render(*skin_), r);
  EXPECT_GT(whole.height(), 8);
  EXPECT_LT(whole.right, text.right - 12);
}

TEST_F(RenderTest, DisabledTextTakesItsDisabledColour) {
  auto inks = [this](const Image& image) {
    int red = 0, dark = 0;
    const Rect& r = Get("dimmed")->rect();
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) {
        const Color c = image.At(x, y);
        const int R = (c >> 16) & 0xff, G = (c >> 8) & 0xff, B = c & 0xff;
        red += R > 200 && G < 60 && B < 60;
        dark += R < 60 && G < 60 && B < 60;
      }
    }
    return std::pair{red, dark};
  };
  auto [red, dark] = inks(renderer_->Render(*skin_));
  EXPECT_GT(red, 30);
  EXPECT_EQ(dark, 0);
  Get("dimmed")->SetEnabled(true);
  std::tie(red, dark) = inks(renderer_->Render(*skin_));
  EXPECT_EQ(red, 0);
  EXPECT_GT(dark, 30);
}

TEST_F(RenderTest, MissingOrBrokenPicturesDrawNothingAndAreLoggedOnce) {
  renderer_->Render(*skin_);
  const Image image = renderer_->Render(*skin_);
  EXPECT_EQ(AtCentre(image, "missing"), kBackground);
  EXPECT_EQ(AtCentre(image, "corrupt"), kBackground);
  ASSERT_EQ(log_.size(), 2u) << ::testing::PrintToString(log_);
  EXPECT_NE(log_[0].find("img/none.png"), std::string::npos);
  EXPECT_NE(log_[1].find("img/corrupt.png"), std::string::npos);
}

TEST_F(RenderTest, PicturesFromAbsolutePathsPngAndIco) {
  testing_support::ScopedRoot root;
  testing_support::WriteHostFile(root.drive_c() / "pic.ico", Ico(kBlue));
  testing_support::WriteHostFile(root.drive_c() / "pic.png", Png(kGreen));
  testing_support::WriteHostFile(root.drive_c() / "text.png", "GIF89a not a png at all");
  const struct Case {
    std::string path;
    Color colour;
  } cases[] = {
      {"C:\\pic.ico", kBlue},
      {(root.drive_c() / "pic.png").string(), kGreen},  // host form
      {"C:\\absent.png", kBackground},
      {"C:\\text.png", kBackground},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Get("picture")->SetBkImage(c.path);
    EXPECT_EQ(AtCentre(renderer_->Render(*skin_), "picture"), c.colour);
  }
  EXPECT_EQ(log_.size(), 4u);  // the two broken ones, plus the archive's two
}

TEST_F(RenderTest, APictureIsDecodedOnce) {
  testing_support::ScopedRoot root;
  testing_support::WriteHostFile(root.drive_c() / "carousel.png", Png(kGreen));
  paint::ImageCache cache(archive_);
  cairo_surface_t* first = cache.Get("img/red.png");
  ASSERT_TRUE(first);
  EXPECT_EQ(cache.Get("IMG/RED.PNG"), first);  // the same item under another case
  ASSERT_TRUE(cache.Get("C:\\carousel.png"));
  testing_support::WriteHostFile(root.drive_c() / "carousel.png", "replaced");
  EXPECT_TRUE(cache.Get("C:\\carousel.png"));  // kept from the first decode
  EXPECT_EQ(cache.decodes(), 2);
}

// What a window prefetches is what its frame draws: a frame after the
// prefetch decodes on the drawing thread only what the prefetch could not
// (the broken picture, logged as it always is), and looks the same.
TEST_F(RenderTest, AFrameAfterAPrefetchFindsItsPicturesDecoded) {
  struct Case {
    const char* name;
    std::function<void(PaintState&)> set_up;
    int prefetched;  // the distinct pictures the frame draws that decode
  };
  const Case cases[] = {
      {"as made", [](PaintState&) {}, 3},  // red (button, option), red_blue, grey (the bar's track)
      {"button pushed", [this](PaintState& s) { s.hot = s.pushed = Get("btn"); }, 4},
      {"button hot", [this](PaintState& s) { s.hot = Get("btn"); }, 4},
      {"button disabled", [this](PaintState&) { Get("btn")->SetEnabled(false); }, 3},  // grey twice
      {"option ticked", [this](PaintState&) { As<Option>(Get("opt"))->SetSelected(true); }, 4},
      {"progress filled", [this](PaintState&) { As<Progress>(Get("bar"))->SetValue(50); }, 4},
      {"pictures hidden",
       [this](PaintState&) {
         for (const char* name : {"btn", "opt", "halves"}) Get(name)->SetVisible(false);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    skin_ = ParseSkin(kSkin, "render.xml", archive_.get(), &error);
    ASSERT_TRUE(skin_) << error;
    PaintState state;
    c.set_up(state);
    log_.clear();
    const Image expected = HeadlessRenderer(archive_).Render(*skin_, state);
    const std::vector<std::string> expected_log = log_;
    log_.clear();

    paint::ImageCache images(archive_);
    images.Prefetch(paint::PicturesToPaint(*skin_, state));
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, skin_->client.width, skin_->client.height);
    cairo_t* cr = cairo_create(surface);
    paint::PaintSkin(cr, *skin_, state, images);
    cairo_destroy(cr);
    const Image drawn = paint::SurfaceToImage(surface);
    cairo_surface_destroy(surface);

    EXPECT_EQ(images.prefetched(), c.prefetched);
    EXPECT_EQ(images.decodes() - images.prefetched(), 1);  // img/corrupt.png
    EXPECT_EQ(log_, expected_log);
    EXPECT_TRUE(drawn.pixels == expected.pixels);
  }
}

// A window closed before its first frame: the prefetch is waited for and
// its pictures freed (the sanitizers see a leak or a late write), and it
// logs nothing of its own.
TEST_F(RenderTest, ACacheGoneBeforeItsPrefetchEndsLogsNothing) {
  {
    paint::ImageCache images(archive_);
    images.Prefetch({"img/red.png", "img/corrupt.png", "img/none.png", "C:\\absent.png", ""});
  }
  EXPECT_TRUE(log_.empty()) << ::testing::PrintToString(log_);
}

TEST_F(RenderTest, PngFileHasTheWindowSize) {
  testing_support::ScopedRoot root;
  const auto file = root.path() / "shot.png";
  skin_->Layout({200, 230});  // a resized window is drawn at its new size
  ASSERT_TRUE(renderer_->RenderPng(*skin_, file));
  cairo_surface_t* png = cairo_image_surface_create_from_png(file.c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(png), 200);
  EXPECT_EQ(cairo_image_surface_get_height(png), 230);
  cairo_surface_destroy(png);
  EXPECT_FALSE(renderer_->RenderPng(*skin_, root.path() / "no/such/folder/shot.png"));
}

}  // namespace render_test
}  // namespace platform::ui
