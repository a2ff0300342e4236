/*
 * Turns an argument vector into typed option values. Both parse overloads end in one loop that
 * looks up each long option by name and hands its text to Assign, where the type the option's
 * variant already holds picks the reader. Options must be registered first, because a name unknown
 * while parsing is skipped. Values and given flags stay in options_ without a reset, so a second
 * parse builds on the first.
 */
#include "platform/process/option_parser.h"

#include <limits>

namespace platform::cmdline {

namespace {

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r'; }

// Digits only, at least one; nullopt on overflow beyond `limit`.
std::optional<uint64_t> ReadDigits(std::u16string_view text, uint64_t limit) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - u'0');
    // Tests value * 10 + digit <= limit without computing it, so nothing can wrap. With limit
    // 2147483647 and value 214748364, digit 7 passes (2147483640 / 10 = 214748364) while digit 8
    // fails (2147483639 / 10 = 214748363).
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::u16string_view SkipLeadingSpace(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  return text.substr(i);
}

}  // namespace

std::optional<int32_t> ParseOptionInt32(std::u16string_view text) {
  text = SkipLeadingSpace(text);
  bool negative = false;
  if (!text.empty() && (text[0] == u'-' || text[0] == u'+')) {
    negative = text[0] == u'-';
    text.remove_prefix(1);
  }
  // The negative range reaches one further, so -2147483648 is readable while 2147483648 is not.
  const uint64_t limit = negative ? uint64_t{1} << 31 : uint64_t{std::numeric_limits<int32_t>::max()};
  const auto magnitude = ReadDigits(text, limit);
  if (!magnitude) return std::nullopt;
  // Negated in 64 bits because a magnitude of 2147483648 has no positive int32_t.
  if (negative) return static_cast<int32_t>(-static_cast<int64_t>(*magnitude));
  return static_cast<int32_t>(*magnitude);
}

std::optional<uint64_t> ParseOptionUint64(std::u16string_view text) {
  text = SkipLeadingSpace(text);
  // A minus sign is left in place, so ReadDigits refuses it as a non-digit.
  if (!text.empty() && text[0] == u'+') text.remove_prefix(1);
  return ReadDigits(text, std::numeric_limits<uint64_t>::max());
}

void parser::Register(std::u16string_view name, OptionValue default_value) {
  if (name.empty() || Find(name)) return;
  options_.push_back(Option{std::u16string(name), std::move(default_value), false});
}

parser::Option* parser::Find(std::u16string_view name) {
  for (Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// The cast selects the non-const overload; without it this would call itself without end.
const parser::Option* parser::Find(std::u16string_view name) const { return const_cast<parser*>(this)->Find(name); }

bool parser::Assign(Option& option, std::u16string_view text) {
  // Each branch stores the alternative it found, so the registered type never changes and try_get
  // can rely on it.
  if (std::holds_alternative<std::u16string>(option.value)) {
    option.value = std::u16string(text);
    return true;
  }
  if (std::holds_alternative<int32_t>(option.value)) {
    const auto number = ParseOptionInt32(text);
    if (!number) return false;
    option.value = *number;
    return true;
  }
  const auto number = ParseOptionUint64(text);
  if (!number) return false;
  option.value = *number;
  return true;
}

void parser::parse(const std::vector<std::u16string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::u16string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != u'-' || arg[1] != u'-') continue;  // not a long option
    const std::u16string_view body = arg.substr(2);
    const size_t equals = body.find(u'=');
    if (equals != std::u16string_view::npos) {
      if (Option* option = Find(body.substr(0, equals))) {
        if (Assign(*option, body.substr(equals + 1))) option->given = true;
      }
      continue;
    }
    Option* option = Find(body);
    if (!option) continue;            // the next argument is read on its own
    if (i + 1 >= args.size()) break;  // no value: the option stays unset
    // Stepped over before Assign, so a value that turns out unreadable is not read again as an
    // option.
    ++i;
    if (Assign(*option, args[i])) option->given = true;
  }
}

void parser::parse(int argc, const char16_t* const* argv) {
  std::vector<std::u16string> args;
  // A null entry becomes empty text, so later arguments keep their positions.
  for (int i = 0; argv && i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : u"");
  parse(args);
}

bool parser::is_given(std::u16string_view name) const {
  const Option* option = Find(name);
  return option && option->given;
}

std::vector<std::u16string> parser::names() const {
  std::vector<std::u16string> out;
  for (const Option& option : options_) out.push_back(option.name);
  return out;
}

}  // namespace platform::cmdline
