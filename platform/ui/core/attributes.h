// Readers for the attribute values of skin XML: numbers, "true"/"false",
// "w,h" sizes, "l,t,r,b" rectangles and alignment words. Each returns
// nullopt for text it cannot read whole; numbers outside [-kMaxCoordinate,
// kMaxCoordinate] are refused, so sums over a tree cannot overflow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/ui.h"

namespace platform::ui::attr {

inline constexpr int kMaxCoordinate = 16384;

std::optional<int> Int(std::string_view text);
std::optional<bool> Bool(std::string_view text);
std::optional<Size> SizeValue(std::string_view text);
std::optional<Rect> RectValue(std::string_view text);
// Words "left", "center", "right", "top", "vcenter", "bottom" separated by
// spaces or commas; the axis a text leaves out keeps `base`'s bit.
std::optional<uint32_t> AlignValue(std::string_view text, uint32_t base);

// An image given as an absolute file path ("/x.png", "C:\\x.png", UNC)
// rather than a skin item name.
bool IsAbsoluteImagePath(std::string_view name);

// Values of one control that only make sense together; the parser applies
// them after all of the control's attributes are read.
struct Pending {
  bool is_float = false;
  Rect pos;
  std::optional<int> min, max, value;
};

// Reads one control attribute into the control (or `pending`); returns
// what is wrong with the value ("is not a colour", ...) or nullopt.
using Setter = std::optional<std::string> (*)(Control&, Pending&, std::string_view);
// The setter of attribute `name` for controls of `kind`; nullptr for an
// attribute that kind does not have.
Setter FindControlAttribute(ControlKind kind, std::string_view name);

}  // namespace platform::ui::attr
