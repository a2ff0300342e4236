// The window toolkit: skins read from a zip archive, the control tree they
// describe and its layout.
//
// A skin is an XML layout ("<Window>" with "<Font>" entries and one root
// control) kept with its pictures in a zip archive held in memory. Loading
// it gives a `Skin`: the window's attributes, its fonts and a tree of
// controls (two layouts, Label, Button, Option, Edit, Progress) found by
// name and changed by the program at run time. `Skin::Layout` places every
// control in the window's client area:
//   - a vertical layout stacks its children top to bottom, a horizontal one
//     left to right; a child's padding (left, top, right, bottom) is the
//     space kept around it; a child with a fixed width (height) has it, the
//     others share what the fixed ones leave along the stacking direction
//     and fill the layout across it, less their padding;
//   - a hidden child takes no space, and neither does a floating one, which
//     is placed at its `pos` (left, top, right, bottom) relative to its
//     parent;
//   - a control with auto width is as wide as its text (with its text
//     padding), at most as wide as the room it has.
// Drawing uses Cairo and Pango; `HeadlessRenderer` draws a skin into an
// image or a PNG file with no display at all. Windows that show a skin,
// and the runtimes that run them, are in ui_window.h.
//
// Names of controls are UTF-8, texts UTF-16 (as the program's window code
// hands them over). Failures are returned, never thrown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::ui {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// 0xAARRGGBB; 0 is "no colour".
using Color = uint32_t;

// Reads the colour forms skins use: "#AARRGGBB", "#RRGGBB" (opaque),
// "0xAARRGGBB" and bare "AARRGGBB". Nullopt for anything else.
std::optional<Color> ParseColor(std::string_view text);

// ---------------------------------------------------------------- archive

// The skin archive: a zip held in memory, read once when opened. Items are
// looked up by name without regard to case, "\" standing for "/".
class SkinArchive {
 public:
  // Nullptr (and a reason in `error`) when the bytes are not a readable zip
  // or an item is larger than the toolkit accepts.
  static std::unique_ptr<SkinArchive> Open(std::span<const uint8_t> zip, std::string_view password = {},
                                           std::string* error = nullptr);
  ~SkinArchive();

  // The item's bytes, or nullptr when the archive has no such item.
  const std::string* Find(std::string_view name) const;
  // Writes the item into the file at `win_path` (a Windows-form path; the
  // folder must exist), replacing it whole. False when the item is missing
  // or the file cannot be written.
  bool ExtractTo(std::string_view name, std::u16string_view win_path) const;
  // Item names as stored, in archive order.
  std::vector<std::string> ItemNames() const;

 private:
  SkinArchive();
  struct Items;
  std::unique_ptr<Items> items_;
};

// The archive that start-up handed to the toolkit's settings
// (platform/ui/paint_manager.h), opened on first use and kept; nullptr when
// none was handed over or it could not be opened. Opened again if the
// settings point at other bytes.
std::shared_ptr<const SkinArchive> ResourceZipHandle();

// ---------------------------------------------------------------- controls

enum class ControlKind { kVerticalLayout, kHorizontalLayout, kLabel, kButton, kOption, kEdit, kProgress };

// The element name of a kind in skin XML ("VerticalLayout", "Button", ...).
std::string_view KindName(ControlKind kind);

// Text alignment bits; one horizontal and one vertical bit are set.
enum Align : uint32_t {
  kAlignLeft = 1u << 0,
  kAlignCenter = 1u << 1,
  kAlignRight = 1u << 2,
  kAlignTop = 1u << 3,
  kAlignVCenter = 1u << 4,
  kAlignBottom = 1u << 5,
};

struct LayoutAccess;

class Control {
 public:
  Control(ControlKind kind, std::string name);
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  ControlKind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  Control* parent() const { return parent_; }
  bool IsLayout() const;
  const std::vector<std::unique_ptr<Control>>& children() const { return children_; }
  // Appends a child to a layout; ignored (and the child dropped) otherwise.
  Control* Add(std::unique_ptr<Control> child);
  // This control or the first descendant in document order with the name;
  // an empty name finds nothing.
  Control* FindControl(std::string_view name);

  // Size and place. A fixed width or height of 0 means "not fixed".
  int fixed_width() const { return fixed_width_; }
  int fixed_height() const { return fixed_height_; }
  void SetFixedWidth(int width);
  void SetFixedHeight(int height);
  bool auto_width() const { return auto_width_; }
  void SetAutoWidth(bool on);
  // The outer margin kept around the control inside its layout.
  const Rect& padding() const { return padding_; }
  void SetPadding(const Rect& padding);
  bool is_float() const { return float_; }
  const Rect& float_pos() const { return float_pos_; }
  void SetFloat(bool on, const Rect& pos);
  // Where the last layout put the control, in client coordinates; empty
  // while the control or a parent is hidden.
  const Rect& rect() const { return rect_; }

  // The control's own flag; `IsShown` also asks every parent.
  bool visible() const { return visible_; }
  void SetVisible(bool visible);
  bool IsShown() const;
  bool enabled() const { return enabled_; }
  void SetEnabled(bool enabled);

  // Look. Images are skin item names or absolute file paths (host or
  // Windows form); an empty name is no image.
  const std::u16string& text() const { return text_; }
  void SetText(std::u16string text);
  Color text_color() const { return text_color_; }
  void SetTextColor(Color color);
  Color disabled_text_color() const { return disabled_text_color_; }
  void SetDisabledTextColor(Color color);
  Color bk_color() const { return bk_color_; }
  void SetBkColor(Color color);
  const std::string& bk_image() const { return bk_image_; }
  void SetBkImage(std::string image);
  int font() const { return font_; }  // font id; -1 for the skin's default
  void SetFont(int id);
  uint32_t align() const { return align_; }
  void SetAlign(uint32_t align);
  const Rect& text_padding() const { return text_padding_; }
  void SetTextPadding(const Rect& padding);
  bool word_wrap() const { return word_wrap_; }
  void SetWordWrap(bool on);

  // True when a change since the last layout moved or resized something;
  // asked of the root.
  bool NeedsLayout() const { return needs_layout_; }

  // Set on the root by the window that shows the tree: called whenever a
  // change anywhere in the tree needs the window drawn again (look, state,
  // text, place). Nothing is called while no handler is set.
  void SetRedrawHandler(std::function<void()> handler) { redraw_ = std::move(handler); }

 protected:
  // A change that can move or resize something: new layout, then drawing.
  void Invalidate();
  // A change of look only: drawing.
  void Redraw();

 private:
  friend struct LayoutAccess;  // the layout pass sets rect_ and needs_layout_

  ControlKind kind_;
  std::string name_;
  Control* parent_ = nullptr;
  std::vector<std::unique_ptr<Control>> children_;
  int fixed_width_ = 0;
  int fixed_height_ = 0;
  bool auto_width_ = false;
  Rect padding_;
  bool float_ = false;
  Rect float_pos_;
  Rect rect_;
  bool visible_ = true;
  bool enabled_ = true;
  std::u16string text_;
  Color text_color_ = 0xff000000;
  Color disabled_text_color_ = 0;
  Color bk_color_ = 0;
  std::string bk_image_;
  int font_ = -1;
  uint32_t align_;
  Rect text_padding_;
  bool word_wrap_ = false;
  bool needs_layout_ = true;
  std::function<void()> redraw_;  // the root's only
};

class Button : public Control {
 public:
  explicit Button(std::string name, ControlKind kind = ControlKind::kButton);
  const std::string& normal_image() const { return normal_image_; }
  const std::string& hot_image() const { return hot_image_; }
  const std::string& pushed_image() const { return pushed_image_; }
  const std::string& disabled_image() const { return disabled_image_; }
  void SetNormalImage(std::string image);
  void SetHotImage(std::string image);
  void SetPushedImage(std::string image);
  void SetDisabledImage(std::string image);

 private:
  std::string normal_image_, hot_image_, pushed_image_, disabled_image_;
};

class Option : public Button {
 public:
  explicit Option(std::string name);
  bool selected() const { return selected_; }
  void SetSelected(bool selected);
  const std::string& selected_image() const { return selected_image_; }
  void SetSelectedImage(std::string image);

 private:
  bool selected_ = false;
  std::string selected_image_;
};

class Edit : public Control {
 public:
  explicit Edit(std::string name);
  bool read_only() const { return read_only_; }
  void SetReadOnly(bool on) { read_only_ = on; }
  // Drawn around the edit while it has the keyboard focus.
  Color focus_border_color() const { return focus_border_color_; }
  void SetFocusBorderColor(Color color);
  Color native_bk_color() const { return native_bk_color_; }
  void SetNativeBkColor(Color color);

 private:
  bool read_only_ = false;
  Color focus_border_color_ = 0;
  Color native_bk_color_ = 0;
};

class Progress : public Control {
 public:
  explicit Progress(std::string name);
  int min() const { return min_; }
  int max() const { return max_; }
  // Keeps min <= max; the value is clamped into the new range.
  void SetRange(int min, int max);
  int value() const { return value_; }
  // Clamped to [min, max].
  void SetValue(int value);
  // The fill drawn over the track (the background image).
  const std::string& fore_image() const { return fore_image_; }
  void SetForeImage(std::string image);
  const Size& border_round() const { return border_round_; }
  void SetBorderRound(const Size& round);

 private:
  int min_ = 0;
  int max_ = 100;
  int value_ = 0;
  std::string fore_image_;
  Size border_round_;
};

// Checked downcast by kind: nullptr when the control is of another kind.
template <class T>
T* As(Control* control);

// ---------------------------------------------------------------- skin

struct Font {
  int id = 0;
  std::string name;  // family name as the skin gives it
  int size = 12;     // pixels
  bool bold = false;
  bool italic = false;
  bool underline = false;
};

struct WindowAttributes {
  Size size;
  Size min_size;  // 0: no limit
  Size max_size;  // 0: no limit; limits the user, not the program
  Rect caption;   // the drag area; a bottom of 0 means none
  bool transparent_background = false;
  Size round_corner;
  bool show_shadow = false;
  int shadow_size = 0;
  Color shadow_color = 0;
};

// Widths of text for auto-width controls. The drawing back end measures
// with its fonts; `EstimatingTextMeasure` needs none.
class TextMeasure {
 public:
  virtual ~TextMeasure() = default;
  // `font` is nullptr when the skin has no font for the control.
  virtual int TextWidth(std::u16string_view text, const Font* font) const = 0;
};
// Full size for wide (CJK) characters, half for the rest.
const TextMeasure& EstimatingTextMeasure();

struct Skin {
  WindowAttributes window;
  std::vector<Font> fonts;
  std::unique_ptr<Control> root;
  // What is wrong but not fatal (an image the archive lacks, an attribute
  // the toolkit does not know, a font id the skin lacks), one line each.
  std::vector<std::string> warnings;
  // The client size of the last layout; empty before the first.
  Size client;

  // The font of the id; the skin's first font for -1 or an unknown id;
  // nullptr when the skin has none.
  const Font* FindFont(int id) const;
  Control* FindControl(std::string_view name) const;
  template <class T>
  T* Find(std::string_view name) const {
    return As<T>(FindControl(name));
  }
  // Places the tree in a client area of `size` (the window's size when
  // empty), records it in `client` and clears NeedsLayout.
  void Layout(Size size = {}, const TextMeasure& measure = EstimatingTextMeasure());
};

// Reads a skin from its XML. `archive`, when given, is where relative image
// names are looked up (a missing one is a warning). Nullptr and a message
// naming the file, line and control in `error` when the XML is malformed,
// names an unknown kind or attribute value the toolkit cannot read.
std::unique_ptr<Skin> ParseSkin(std::string_view xml, std::string_view file_name, const SkinArchive* archive,
                                std::string* error);
// Reads the skin `file_name` from the archive.
std::unique_ptr<Skin> LoadSkin(const SkinArchive& archive, std::string_view file_name, std::string* error);

// ---------------------------------------------------------------- drawing

// Widths as the drawing back ends' fonts give them. Every family a skin
// names is drawn with one packaged CJK font (Noto Sans CJK SC), so text looks
// the same on every machine. Like all drawing, for one thread at a time.
const TextMeasure& FontTextMeasure();

// Hover, press and the keyboard focus come from the window; a headless
// render names them.
struct PaintState {
  const Control* hot = nullptr;
  const Control* pushed = nullptr;
  const Control* focused = nullptr;
};

// Pixels as ARGB, not premultiplied, row by row from the top left.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<Color> pixels;
  // 0 outside the image.
  Color At(int x, int y) const;
};

// Draws skins into images with no display. Pictures come from the archive
// or from absolute paths (PNG or ICO), each decoded once and kept; one that
// is missing or cannot be decoded draws nothing and is logged once.
class HeadlessRenderer {
 public:
  explicit HeadlessRenderer(std::shared_ptr<const SkinArchive> archive);
  ~HeadlessRenderer();
  HeadlessRenderer(const HeadlessRenderer&) = delete;
  HeadlessRenderer& operator=(const HeadlessRenderer&) = delete;

  // Lays the skin out with the real fonts at its client size (the window's
  // size before the first layout) and draws it into an image of that size.
  Image Render(Skin& skin, const PaintState& state = {});
  // The same, written as a PNG file; false when it cannot be written.
  bool RenderPng(Skin& skin, const std::filesystem::path& file, const PaintState& state = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where the toolkit's log lines go; standard error until set. Set it
// before drawing starts.
void SetLogSink(std::function<void(std::string_view line)> sink);

// ---------------------------------------------------------------- details

template <class T>
T* As(Control* control) {
  if (!control) return nullptr;
  if constexpr (std::is_same_v<T, Control>) {
    return control;
  } else if constexpr (std::is_same_v<T, Option>) {
    return control->kind() == ControlKind::kOption ? static_cast<T*>(control) : nullptr;
  } else if constexpr (std::is_same_v<T, Button>) {
    return control->kind() == ControlKind::kButton || control->kind() == ControlKind::kOption ? static_cast<T*>(control)
                                                                                              : nullptr;
  } else if constexpr (std::is_same_v<T, Edit>) {
    return control->kind() == ControlKind::kEdit ? static_cast<T*>(control) : nullptr;
  } else {
    static_assert(std::is_same_v<T, Progress>, "As<T>: T is a control class");
    return control->kind() == ControlKind::kProgress ? static_cast<T*>(control) : nullptr;
  }
}

}  // namespace platform::ui
