// The attributes a skin may give each kind of control, one setter each.
#include <utility>

#include "platform/machine/text.h"
#include "platform/ui/core/attributes.h"

namespace platform::ui::attr {

namespace {

using Problem = std::optional<std::string>;

// Dereferences without a test, so an entry using this needs a scope whose kinds As<T> accepts; an
// entry open to all kinds must not use it.
template <class T>
T& Cast(Control& control) {
  return *As<T>(&control);  // the table hands a setter only controls of its kinds
}

// The setter comes as a member pointer so that width and height share one check. Zero passes and
// means "not fixed". A negative number is reported here, where the setter itself would quietly
// turn it into zero.
Problem FixedSize(std::string_view v, void (Control::*set)(int), Control& c) {
  auto n = Int(v);
  if (!n || *n < 0) return "is not a size";
  (c.*set)(*n);
  return std::nullopt;
}

// Like the two helpers after it, this writes `out` only on success and otherwise returns the text
// that the parser puts after the attribute's name and value in its error message.
Problem Flag(std::string_view v, bool& out) {
  auto on = Bool(v);
  if (!on) return "is not true or false";
  out = *on;
  return std::nullopt;
}

Problem ColorTo(std::string_view v, Color& out) {
  auto color = ParseColor(v);
  if (!color) return "is not a colour";
  out = *color;
  return std::nullopt;
}

Problem RectTo(std::string_view v, Rect& out) {
  auto rect = RectValue(v);
  if (!rect) return "is not four numbers (left,top,right,bottom)";
  out = *rect;
  return std::nullopt;
}

// One row of the attribute table: the name as written in the XML, the kinds that have it and the
// function that applies it.
struct Entry {
  const char* name;
  // Which kinds have it: all, buttons and options, options, edits or
  // progress bars.
  enum Scope { kAll, kButtons, kOptions, kEdits, kProgress } scope;
  // A plain function pointer, so the lambdas in the table cannot capture; what they need arrives
  // as arguments.
  Setter set;
};

// Setters run in the order the attributes stand in the XML. Most act on the control at once;
// "float", "pos", "min", "max" and "value" only fill Pending, because they depend on each other
// and the order in the XML must not matter. A name may stand here once only, since the look-up
// stops at the first match whatever its scope.
const Entry kEntries[] = {
    {"width", Entry::kAll,
     [](Control& c, Pending&, std::string_view v) { return FixedSize(v, &Control::SetFixedWidth, c); }},
    {"height", Entry::kAll,
     [](Control& c, Pending&, std::string_view v) { return FixedSize(v, &Control::SetFixedHeight, c); }},
    {"padding", Entry::kAll,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       // The value is read into a local first, so a bad one returns its problem before the control
       // is touched. The other setters with a local and a helper work the same way.
       Rect r;
       if (auto p = RectTo(v, r)) return p;
       c.SetPadding(r);
       return std::nullopt;
     }},
    {"float", Entry::kAll, [](Control&, Pending& p, std::string_view v) { return Flag(v, p.is_float); }},
    {"pos", Entry::kAll, [](Control&, Pending& p, std::string_view v) { return RectTo(v, p.pos); }},
    {"visible", Entry::kAll,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       // The starting value never reaches the control: Flag either overwrites it or the setter
       // returns.
       bool on = true;
       if (auto p = Flag(v, on)) return p;
       c.SetVisible(on);
       return std::nullopt;
     }},
    {"enabled", Entry::kAll,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       bool on = true;
       if (auto p = Flag(v, on)) return p;
       c.SetEnabled(on);
       return std::nullopt;
     }},
    {"autowidth", Entry::kAll,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       bool on = false;
       if (auto p = Flag(v, on)) return p;
       c.SetAutoWidth(on);
       return std::nullopt;
     }},
    {"wordwrap", Entry::kAll,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       bool on = false;
       if (auto p = Flag(v, on)) return p;
       c.SetWordWrap(on);
       return std::nullopt;
     }},
    {"text", Entry::kAll,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       // Any text is accepted, so there is no problem to report. The parser loads the document as
       // UTF-8, which is what the conversion expects.
       c.SetText(text::Utf8ToUtf16(v));
       return std::nullopt;
     }},
    {"textcolor", Entry::kAll,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       Color color = 0;
       if (auto p = ColorTo(v, color)) return p;
       c.SetTextColor(color);
       return std::nullopt;
     }},
    {"disabledtextcolor", Entry::kAll,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       Color color = 0;
       if (auto p = ColorTo(v, color)) return p;
       c.SetDisabledTextColor(color);
       return std::nullopt;
     }},
    {"bkcolor", Entry::kAll,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       Color color = 0;
       if (auto p = ColorTo(v, color)) return p;
       c.SetBkColor(color);
       return std::nullopt;
     }},
    {"bkimage", Entry::kAll,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       // The view points into the XML document, which is gone once parsing ends, so the name is
       // copied. Whether the image exists is not checked here; the parser's Finish does that and
       // only warns.
       c.SetBkImage(std::string(v));
       return std::nullopt;
     }},
    {"font", Entry::kAll,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       auto n = Int(v);
       // Negative ids are kept out because the parser takes a font below zero to mean that none
       // was chosen. An id the skin lacks passes here and gets a warning later.
       if (!n || *n < 0) return "is not a font id";
       c.SetFont(*n);
       return std::nullopt;
     }},
    {"align", Entry::kAll,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       // The current alignment is the base, so a button given only "left" keeps its vertical
       // centring from the constructor.
       auto align = AlignValue(v, c.align());
       if (!align) return "is not left, center, right, top, vcenter or bottom";
       c.SetAlign(*align);
       return std::nullopt;
     }},
    {"textpadding", Entry::kAll,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       Rect r;
       if (auto p = RectTo(v, r)) return p;
       c.SetTextPadding(r);
       return std::nullopt;
     }},
    {"normalimage", Entry::kButtons,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       // Option derives from Button, so this cast serves both kinds that the kButtons scope lets
       // through.
       Cast<Button>(c).SetNormalImage(std::string(v));
       return std::nullopt;
     }},
    {"hotimage", Entry::kButtons,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       Cast<Button>(c).SetHotImage(std::string(v));
       return std::nullopt;
     }},
    {"pushedimage", Entry::kButtons,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       Cast<Button>(c).SetPushedImage(std::string(v));
       return std::nullopt;
     }},
    {"disabledimage", Entry::kButtons,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       Cast<Button>(c).SetDisabledImage(std::string(v));
       return std::nullopt;
     }},
    {"selectedimage", Entry::kOptions,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       // Only options have this image, hence the narrower scope and the cast to Option rather than
       // Button.
       Cast<Option>(c).SetSelectedImage(std::string(v));
       return std::nullopt;
     }},
    {"selected", Entry::kOptions,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       bool on = false;
       if (auto p = Flag(v, on)) return p;
       Cast<Option>(c).SetSelected(on);
       return std::nullopt;
     }},
    {"readonly", Entry::kEdits,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       bool on = false;
       if (auto p = Flag(v, on)) return p;
       Cast<Edit>(c).SetReadOnly(on);
       return std::nullopt;
     }},
    {"focusbordercolor", Entry::kEdits,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       Color color = 0;
       if (auto p = ColorTo(v, color)) return p;
       Cast<Edit>(c).SetFocusBorderColor(color);
       return std::nullopt;
     }},
    {"nativebkcolor", Entry::kEdits,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       Color color = 0;
       if (auto p = ColorTo(v, color)) return p;
       Cast<Edit>(c).SetNativeBkColor(color);
       return std::nullopt;
     }},
    {"min", Entry::kProgress,
     [](Control&, Pending& p, std::string_view v) -> Problem {
       // Stores the result and tests it in one step. The number waits in Pending because a range
       // needs both ends, and a value written before "max" would otherwise be clamped to the old
       // range.
       if (!(p.min = Int(v))) return "is not a number";
       return std::nullopt;
     }},
    {"max", Entry::kProgress,
     [](Control&, Pending& p, std::string_view v) -> Problem {
       if (!(p.max = Int(v))) return "is not a number";
       return std::nullopt;
     }},
    {"value", Entry::kProgress,
     [](Control&, Pending& p, std::string_view v) -> Problem {
       // Whether the number lies within the range is not checked here; SetValue clamps it once the
       // range is known.
       if (!(p.value = Int(v))) return "is not a number";
       return std::nullopt;
     }},
    {"foreimage", Entry::kProgress,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       Cast<Progress>(c).SetForeImage(std::string(v));
       return std::nullopt;
     }},
    {"borderround", Entry::kProgress,
     [](Control& c, Pending&, std::string_view v) -> Problem {
       auto size = SizeValue(v);
       // Zero is allowed for either part. The test for a missing size must come first, as the
       // others read through it.
       if (!size || size->width < 0 || size->height < 0) return "is not two sizes (x,y)";
       Cast<Progress>(c).SetBorderRound(*size);
       return std::nullopt;
     }},
};

// Decides by exact kind. Options are listed with the buttons so that they take the button images
// as well as their own attributes. A new scope needs a case here, or its attributes are refused
// for every kind.
bool InScope(Entry::Scope scope, ControlKind kind) {
  switch (scope) {
    case Entry::kAll:
      return true;
    case Entry::kButtons:
      return kind == ControlKind::kButton || kind == ControlKind::kOption;
    case Entry::kOptions:
      return kind == ControlKind::kOption;
    case Entry::kEdits:
      return kind == ControlKind::kEdit;
    case Entry::kProgress:
      return kind == ControlKind::kProgress;
  }
  return false;
}

}  // namespace

// Gives nullptr both for an unknown name and for one this kind does not have, such as "readonly"
// on a label; the parser warns about either and goes on. Names are compared with case, so "Width"
// is not found.
Setter FindControlAttribute(ControlKind kind, std::string_view name) {
  for (const Entry& entry : kEntries) {
    if (name == entry.name) return InScope(entry.scope, kind) ? entry.set : nullptr;
  }
  return nullptr;
}

}  // namespace platform::ui::attr
