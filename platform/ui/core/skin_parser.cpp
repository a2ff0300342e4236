// Reads skin XML into a Skin: the <Window> element's attributes, its
// <Font> entries (read first, wherever they stand) and its one root
// control. Every error names the file, the line and the control; problems
// the window can live with (an image the archive lacks, an attribute the
// toolkit does not know, a font id the skin lacks) become warnings.
#include <pugixml.hpp>
#include <set>

#include "platform/machine/text.h"
#include "platform/ui/core/attributes.h"
#include "platform/ui/ui.h"

namespace platform::ui {

namespace {

// Deeper trees or more controls than any window needs are refused, which
// also bounds the recursion of the parser, the layout and the destructors.
constexpr int kMaxDepth = 64;
constexpr int kMaxControls = 4096;

// The reverse of KindName, matched with case. A new kind must be added to this list, or its
// element stays unknown.
std::optional<ControlKind> KindOf(std::string_view element) {
  for (ControlKind kind : {ControlKind::kVerticalLayout, ControlKind::kHorizontalLayout, ControlKind::kLabel,
                           ControlKind::kButton, ControlKind::kOption, ControlKind::kEdit, ControlKind::kProgress}) {
    if (KindName(kind) == element) return kind;
  }
  return std::nullopt;
}

// The class built must fit the kind, because the attribute setters cast by it. Layouts and labels
// have no class of their own and are plain Controls.
std::unique_ptr<Control> MakeControl(ControlKind kind, std::string name) {
  switch (kind) {
    case ControlKind::kButton:
      return std::make_unique<Button>(std::move(name));
    case ControlKind::kOption:
      return std::make_unique<Option>(std::move(name));
    case ControlKind::kEdit:
      return std::make_unique<Edit>(std::move(name));
    case ControlKind::kProgress:
      return std::make_unique<Progress>(std::move(name));
    default:
      return std::make_unique<Control>(kind, std::move(name));
  }
}

// Reads one skin, once: Run starts Parse, which reads the window, then the fonts, then the control
// tree by recursion. A step that fails sets error_ and returns false or nullptr, and its callers
// pass that up without changing the message. Warnings go into the skin itself, so it must exist
// before the first Warn.
class Parser {
 public:
  Parser(std::string_view xml, std::string_view file, const SkinArchive* archive)
      : xml_(xml), file_(file), archive_(archive) {}

  std::unique_ptr<Skin> Run(std::string* error) {
    auto skin = Parse();
    if (!skin && error) *error = error_;
    return skin;
  }

 private:
  std::unique_ptr<Skin> Parse() {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(xml_.data(), xml_.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
      // pugixml reports a byte offset, which Where turns into a line number.
      error_ = Where(static_cast<size_t>(std::max<ptrdiff_t>(0, parsed.offset))) +
               ": malformed XML: " + parsed.description();
      return nullptr;
    }
    const pugi::xml_node window = doc.document_element();
    if (std::string_view(window.name()) != "Window") {
      error_ = Where(window) + ": the root element is <" + window.name() + ">, not <Window>";
      return nullptr;
    }
    skin_ = std::make_unique<Skin>();
    // Fonts come before any control so that Finish can check font ids even if the <Font> entries
    // stand last in the file.
    if (!ReadWindow(window) || !ReadFonts(window)) return nullptr;
    for (pugi::xml_node node : window.children()) {
      // Comments and other non-element nodes are passed over, and the fonts have been read
      // already.
      if (node.type() != pugi::node_element || std::string_view(node.name()) == "Font") continue;
      if (skin_->root) {
        error_ = Where(node) + ": <Window> holds more than one root control";
        return nullptr;
      }
      skin_->root = ReadControl(node, 1);
      if (!skin_->root) return nullptr;
    }
    if (!skin_->root) {
      error_ = Where(window) + ": <Window> holds no control";
      return nullptr;
    }
    // The move must be written out: skin_ is a member, and a plain return would try to copy it.
    return std::move(skin_);
  }

  bool ReadWindow(pugi::xml_node window) {
    WindowAttributes& w = skin_->window;
    for (pugi::xml_attribute a : window.attributes()) {
      const std::string_view key = a.name();
      const std::string_view value = a.value();
      // Stays true for an unknown attribute, which only earns a warning; a known one with a bad
      // value ends the parse.
      bool ok = true;
      if (key == "size" || key == "mininfo" || key == "maxinfo" || key == "roundcorner") {
        auto size = attr::SizeValue(value);
        // Zero is allowed on either side. The caption rectangle further down has no such sign
        // check.
        ok = size && size->width >= 0 && size->height >= 0;
        if (ok) {
          (key == "size"      ? w.size
           : key == "mininfo" ? w.min_size
           : key == "maxinfo" ? w.max_size
                              : w.round_corner) = *size;
        }
      } else if (key == "caption") {
        auto rect = attr::RectValue(value);
        ok = rect.has_value();
        if (ok) w.caption = *rect;
      } else if (key == "bktrans" || key == "showshadow") {
        auto on = attr::Bool(value);
        ok = on.has_value();
        if (ok) (key == "bktrans" ? w.transparent_background : w.show_shadow) = *on;
      } else if (key == "shadowsize") {
        auto n = attr::Int(value);
        ok = n && *n >= 0;
        if (ok) w.shadow_size = *n;
      } else if (key == "shadowcolor") {
        auto color = ParseColor(value);
        ok = color.has_value();
        if (ok) w.shadow_color = *color;
      } else {
        Warn(Where(window) + ": <Window>: unknown attribute " + std::string(key));
      }
      if (!ok) {
        error_ = Where(window) + ": <Window>: " + std::string(key) + " \"" + std::string(value) + "\" cannot be read";
        return false;
      }
    }
    return true;
  }

  bool ReadFonts(pugi::xml_node window) {
    // Ids must be unique, since controls refer to fonts by id alone.
    std::set<int> ids;
    for (pugi::xml_node node : window.children("Font")) {
      Font font;
      bool has_id = false;
      for (pugi::xml_attribute a : node.attributes()) {
        const std::string_view key = a.name();
        const std::string_view value = a.value();
        bool ok = true;
        if (key == "id" || key == "size") {
          auto n = attr::Int(value);
          ok = n && *n >= 0;
          // The condition picks the field to assign, as both take the same kind of number.
          if (ok) (key == "id" ? font.id : font.size) = *n;
          has_id |= ok && key == "id";
        } else if (key == "name") {
          font.name = std::string(value);
        } else if (key == "bold" || key == "italic" || key == "underline") {
          auto on = attr::Bool(value);
          ok = on.has_value();
          if (ok) (key == "bold" ? font.bold : key == "italic" ? font.italic : font.underline) = *on;
        } else {
          Warn(Where(node) + ": <Font>: unknown attribute " + std::string(key));
        }
        if (!ok) {
          error_ = Where(node) + ": <Font>: " + std::string(key) + " \"" + std::string(value) + "\" cannot be read";
          return false;
        }
      }
      // Without this check a font would keep whatever id a new Font starts with, and controls
      // could not refer to it reliably.
      if (!has_id) {
        error_ = Where(node) + ": <Font> has no id";
        return false;
      }
      if (!ids.insert(font.id).second) {
        error_ = Where(node) + ": font id " + std::to_string(font.id) + " is given twice";
        return false;
      }
      // Kept in file order, which matters: Skin::FindFont falls back to the first one.
      skin_->fonts.push_back(std::move(font));
    }
    return true;
  }

  // Builds a control, applies its attributes, settles the pending ones and only then reads its
  // children. On failure the part built so far is freed as the unique_ptrs unwind.
  std::unique_ptr<Control> ReadControl(pugi::xml_node node, int depth) {
    const auto kind = KindOf(node.name());
    if (!kind) {
      error_ = Where(node) + ": unknown control kind <" + node.name() + ">";
      return nullptr;
    }
    // The root has depth 1, so 64 levels pass and the 65th is refused. The count runs over the
    // whole tree, not per parent.
    if (depth > kMaxDepth || ++controls_ > kMaxControls) {
      error_ = Where(node) + ": the skin nests or holds more controls than a window can";
      return nullptr;
    }
    // The name is taken before the other attributes so that their messages can include it. A
    // missing one reads as an empty string.
    auto control = MakeControl(*kind, node.attribute("name").value());
    attr::Pending pending;
    for (pugi::xml_attribute a : node.attributes()) {
      const std::string_view key = a.name();
      // Already applied, and not in the attribute table, so it would otherwise be warned about as
      // unknown.
      if (key == "name") continue;
      const attr::Setter handler = attr::FindControlAttribute(*kind, key);
      if (!handler) {
        Warn(Where(node) + ": " + Describe(*control) + ": unknown attribute " + std::string(key));
        continue;
      }
      // The setter changes the control at once or leaves the value in `pending` for Finish.
      if (auto problem = handler(*control, pending, a.value())) {
        error_ =
            Where(node) + ": " + Describe(*control) + ": " + std::string(key) + " \"" + a.value() + "\" " + *problem;
        return nullptr;
      }
    }
    if (!Finish(node, *control, pending)) return nullptr;
    for (pugi::xml_node child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      // Tested for each child element, so a label holding only text or comments is no error. Add
      // would refuse such a child without a message.
      if (!control->IsLayout()) {
        error_ = Where(child) + ": " + Describe(*control) + " cannot hold controls";
        return nullptr;
      }
      auto built = ReadControl(child, depth + 1);
      if (!built) return nullptr;
      control->Add(std::move(built));
    }
    return control;
  }

  // Applies what had to wait for all attributes, then checks the font and image names. Only a
  // range turned upside down is an error here.
  bool Finish(pugi::xml_node node, Control& control, const attr::Pending& pending) {
    // A pos on a control that does not float is dropped here.
    if (pending.is_float) control.SetFloat(true, pending.pos);
    if (auto* progress = As<Progress>(&control)) {
      // An end that the skin leaves out keeps the control's own value, so "min" alone may also end
      // up above the maximum.
      const int min = pending.min.value_or(progress->min());
      const int max = pending.max.value_or(progress->max());
      // SetRange would raise the maximum to the minimum without a word, so the mistake is reported
      // before that.
      if (max < min) {
        error_ = Where(node) + ": " + Describe(control) + ": max is below min";
        return false;
      }
      // The range goes first because SetValue clamps to it: with a range of 0 to 200, a value of
      // 150 survives wherever it stood in the XML.
      progress->SetRange(min, max);
      if (pending.value) progress->SetValue(*pending.value);
    }
    // A negative font means that none was chosen. An unknown id is no error, as FindFont falls
    // back to the first font.
    if (control.font() >= 0 && !HasFont(control.font())) {
      Warn(Where(node) + ": " + Describe(control) + ": font " + std::to_string(control.font()) +
           " is not among the skin's fonts");
    }
    for (const std::string* image : Images(control)) {
      // Without an archive there is nothing to check against, and absolute paths are not archive
      // items.
      if (!image->empty() && archive_ && !attr::IsAbsoluteImagePath(*image) && !archive_->Find(*image)) {
        Warn(Where(node) + ": " + Describe(control) + ": image " + *image + " is not in the archive");
      }
    }
    return true;
  }

  // Collects pointers to the control's own strings, good only while it lives and its images are
  // not changed. The tests do not exclude each other: Option derives from Button, so it adds its
  // selected image to the button ones. The const_cast is there only to call As; nothing is
  // written.
  static std::vector<const std::string*> Images(const Control& control) {
    std::vector<const std::string*> images{&control.bk_image()};
    if (auto* button = As<Button>(const_cast<Control*>(&control))) {
      images.insert(images.end(), {&button->normal_image(), &button->hot_image(), &button->pushed_image(),
                                   &button->disabled_image()});
    }
    if (auto* option = As<Option>(const_cast<Control*>(&control))) {
      images.push_back(&option->selected_image());
    }
    if (auto* progress = As<Progress>(const_cast<Control*>(&control))) {
      images.push_back(&progress->fore_image());
    }
    return images;
  }

  // Looks for the exact id. Skin::FindFont would not do, because its fallback hides a missing
  // font.
  bool HasFont(int id) const {
    for (const Font& font : skin_->fonts) {
      if (font.id == id) return true;
    }
    return false;
  }

  static std::string Describe(const Control& control) {
    return std::string(KindName(control.kind())) +
           (control.name().empty() ? " (unnamed)" : " \"" + control.name() + "\"");
  }

  std::string Where(size_t offset) const {
    // Keeps an offset past the end from reading outside the text.
    const size_t end = std::min(offset, xml_.size());
    int line = 1;
    for (size_t i = 0; i < end; ++i) line += xml_[i] == '\n';
    return std::string(file_) + ":" + std::to_string(line);
  }
  std::string Where(pugi::xml_node node) const {
    return Where(static_cast<size_t>(std::max<ptrdiff_t>(0, node.offset_debug())));
  }

  void Warn(std::string line) { skin_->warnings.push_back(std::move(line)); }

  // This view and the next are not copies, so the caller's text must last until Run returns.
  std::string_view xml_;
  std::string_view file_;
  // May be null, in which case image names go unchecked.
  const SkinArchive* archive_;
  std::unique_ptr<Skin> skin_;
  std::string error_;
  int controls_ = 0;
};

}  // namespace

// The file name serves only for messages; nothing is opened here. A failed parse returns nullptr
// and writes `error` if one was given, while warnings travel inside the skin.
std::unique_ptr<Skin> ParseSkin(std::string_view xml, std::string_view file_name, const SkinArchive* archive,
                                std::string* error) {
  return Parser(xml, file_name, archive).Run(error);
}

// Finds the XML by its folded name, so case and slash direction do not matter, and passes the
// archive on so that image names are checked against it.
std::unique_ptr<Skin> LoadSkin(const SkinArchive& archive, std::string_view file_name, std::string* error) {
  const std::string* xml = archive.Find(file_name);
  if (!xml) {
    if (error) *error = "the skin archive has no item " + std::string(file_name);
    return nullptr;
  }
  return ParseSkin(*xml, file_name, &archive, error);
}

}  // namespace platform::ui
