// Long command-line options of the form "--name=value" or "--name value".
//
// Options are registered with a value type (signed 32-bit, unsigned 64-bit or
// wide text) and a default; then one argument vector is read. An option
// counts as given only when its value could be read as its type; the last
// readable value of an option given several times wins. Unregistered options,
// one-letter options ("-x") and other arguments are ignored; a registered
// option in the space form takes the next argument as its value whatever it
// looks like, while an unregistered one leaves the next argument to be read
// on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace platform::cmdline {

using OptionValue = std::variant<int32_t, uint64_t, std::u16string>;

template <typename T>
inline constexpr bool kIsOptionType =
    std::is_same_v<T, int32_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, std::u16string>;

// Decimal numbers as option values: the whole text must be read, leading
// white space aside, and the number must fit. A sign is accepted only for
// the signed type.
std::optional<int32_t> ParseOptionInt32(std::u16string_view text);
std::optional<uint64_t> ParseOptionUint64(std::u16string_view text);

class parser {
 public:
  // Registers an option. A name registered twice keeps its first
  // registration; an empty name is not registered.
  template <typename T>
  void add(std::u16string_view name, T default_value = T()) {
    static_assert(kIsOptionType<T>, "options are int32_t, uint64_t or std::u16string");
    Register(name, OptionValue(std::move(default_value)));
  }

  // Reads an argument vector; the first element is the program and is
  // skipped.
  void parse(const std::vector<std::u16string>& args);
  void parse(int argc, const char16_t* const* argv);

  // True when the name is registered and was given with a readable value.
  bool is_given(std::u16string_view name) const;

  // The option's value (its default when it was not given) when the name is
  // registered with exactly this type; nullopt otherwise.
  template <typename T>
  std::optional<T> try_get(std::u16string_view name) const {
    static_assert(kIsOptionType<T>, "options are int32_t, uint64_t or std::u16string");
    const Option* option = Find(name);
    if (!option) return std::nullopt;
    if (const T* value = std::get_if<T>(&option->value)) return *value;
    return std::nullopt;
  }

  // Registered names in order of registration.
  std::vector<std::u16string> names() const;

 private:
  struct Option {
    std::u16string name;
    OptionValue value;
    bool given = false;
  };

  void Register(std::u16string_view name, OptionValue default_value);
  Option* Find(std::u16string_view name);
  const Option* Find(std::u16string_view name) const;
  // Reads text as the option's type; false (option unchanged) when unreadable.
  static bool Assign(Option& option, std::u16string_view text);

  std::vector<Option> options_;
};

}  // namespace platform::cmdline
