/*
 * Runs one registry command given as text arguments and writes its result or error to the streams
 * passed in. RunReg checks the arguments in stages (operation, switches, key name, state of the
 * store) and then hands the parsed options to Query, Add or Delete. EncodeData turns text into the
 * bytes stored for a type, and FormatData turns stored bytes back into the text of a listing.
 * Registry failures are worded by Fail, which also supplies the exit code, and a refused
 * confirmation ends with code 0.
 */
#include "tools/reg/reg_command.h"

#include <fmt/format.h>

#include <charconv>
#include <istream>
#include <optional>
#include <ostream>

#include "platform/machine/text.h"
#include "platform/store/registry.h"

namespace reg_tool {
namespace {

namespace reg = platform::registry;

constexpr char kNotFound[] = "ERROR: The system was unable to find the specified registry key or value.";
constexpr char kSuccess[] = "The operation completed successfully.";

std::u16string Wide(std::string_view s) { return platform::text::Utf8ToUtf16(s); }
std::string Narrow(std::u16string_view s) { return platform::text::Utf16ToUtf8(s); }

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through intact.
// Operations, switches, root names and type names are all compared in this form, which makes them
// independent of case.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

struct KeyName {
  reg::Root root;
  std::u16string sub_key;
};

// Splits at the first backslash: `hklm\Software\X` gives kLocalMachine and `Software\X`. Without a
// backslash, `find` returns npos, the whole text is taken as the root name and `sub_key` stays
// empty, meaning the root itself. An unknown root gives nullopt.
std::optional<KeyName> ParseKey(std::string_view text) {
  const size_t slash = text.find('\\');
  const std::string head = Upper(text.substr(0, slash));
  KeyName key;
  if (head == "HKLM" || head == "HKEY_LOCAL_MACHINE") {
    key.root = reg::Root::kLocalMachine;
  } else if (head == "HKCU" || head == "HKEY_CURRENT_USER") {
    key.root = reg::Root::kCurrentUser;
  } else if (head == "HKCR" || head == "HKEY_CLASSES_ROOT") {
    key.root = reg::Root::kClassesRoot;
  } else {
    return std::nullopt;
  }
  if (slash != std::string_view::npos) key.sub_key = Wide(text.substr(slash + 1));
  return key;
}

struct TypeName {
  uint32_t type;
  const char* name;
};
constexpr TypeName kTypes[] = {
    {reg::REG_NONE, "REG_NONE"},           {reg::REG_SZ, "REG_SZ"},
    {reg::REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {reg::REG_BINARY, "REG_BINARY"},
    {reg::REG_DWORD, "REG_DWORD"},         {reg::REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {reg::REG_LINK, "REG_LINK"},           {reg::REG_MULTI_SZ, "REG_MULTI_SZ"},
    {reg::REG_QWORD, "REG_QWORD"},
};

// A type outside the table is still listed, by its number: 12 prints as "0xc".
std::string TypeToName(uint32_t type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.name;
  }
  return fmt::format("0x{:x}", type);
}

// REG_LINK is in the table so that it can be listed, but it is refused here, so `/t` cannot create
// one.
std::optional<uint32_t> NameToType(std::string_view name) {
  const std::string upper = Upper(name);
  for (const auto& t : kTypes) {
    if (upper == t.name && t.type != reg::REG_LINK) return t.type;
  }
  return std::nullopt;
}

// Joins each pair of bytes, low byte first; an odd last byte is dropped. The casts to unsigned
// char keep a byte of 0x80 or more from being sign-extended into the high half.
std::u16string Utf16Units(std::string_view data) {
  std::u16string out;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    out.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(data[i]) | (static_cast<unsigned char>(data[i + 1]) << 8)));
  }
  return out;
}

// The inverse of Utf16Units: the low byte goes first whatever the byte order of the host. No
// terminator is added, so callers append their own.
std::string Utf16Bytes(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// Goes from the last byte to the first, so the first byte ends up lowest: 1F 00 00 00 gives 0x1f.
// Callers pass at most 8 bytes; more would shift the highest ones out.
uint64_t LittleEndian(std::string_view data) {
  uint64_t v = 0;
  for (size_t i = data.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(data[i]);
  return v;
}

std::string HexBytes(std::string_view data) {
  std::string out;
  for (char c : data) out += fmt::format("{:02X}", static_cast<unsigned char>(c));
  return out;
}

// The data column of reg.exe's listing.
std::string FormatData(uint32_t type, std::string_view data) {
  switch (type) {
    case reg::REG_SZ:
    case reg::REG_EXPAND_SZ: {
      const std::u16string units = Utf16Units(data);
      // Text ends at the first NUL; if the stored data has none, `find` gives npos and the whole
      // string is shown.
      return Narrow(std::u16string_view(units).substr(0, units.find(u'\0')));
    }
    case reg::REG_MULTI_SZ: {
      // Trailing NULs are the terminators of the last string and of the list. Removing them first
      // keeps the loop from printing empty entries at the end: `a NUL b NUL NUL` becomes `a NUL b`
      // and prints as `a\0b`.
      std::u16string units = Utf16Units(data);
      while (!units.empty() && units.back() == u'\0') units.pop_back();
      std::string out;
      size_t start = 0;
      for (;;) {
        const size_t end = units.find(u'\0', start);
        // On the last string `end` is npos, and `substr` cuts the oversized length to what is
        // left. Empty data passes here once, adds nothing and leaves the loop.
        out += Narrow(std::u16string_view(units).substr(start, end - start));
        if (end == std::u16string::npos) break;
        out += "\\0";
        start = end + 1;
      }
      return out;
    }
    case reg::REG_DWORD:
      // Data of another size than the type calls for is shown as raw hex bytes rather than read as
      // a number.
      if (data.size() == 4) return fmt::format("0x{:x}", LittleEndian(data));
      return HexBytes(data);
    case reg::REG_QWORD:
      if (data.size() == 8) return fmt::format("0x{:x}", LittleEndian(data));
      return HexBytes(data);
    default:
      // REG_DWORD_BIG_ENDIAN also lands here, so a stored 1 is listed as 00000001.
      return HexBytes(data);
  }
}

void PrintValue(std::ostream& out, std::u16string_view name, uint32_t type, std::string_view data) {
  out << "    " << (name.empty() ? std::string("(Default)") : Narrow(name)) << "    " << TypeToName(type) << "    "
      << FormatData(type, data) << "\n";
}

// Accepts decimal, or hexadecimal after 0x, and only if the whole text is a number no greater than
// `max`: "0x1F" gives 31, while 4294967296 is refused for a 32-bit maximum. A bare "0x" is too
// short for the prefix test, so it is read as decimal and fails at the x. Signs and spaces are
// refused too, because from_chars takes neither for an unsigned value.
std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

// Produces the exact bytes to store for `type`, or nullopt when the text does not fit it, which
// Add reports as a syntax error.
std::optional<std::string> EncodeData(uint32_t type, std::string_view data, std::string_view separator) {
  switch (type) {
    case reg::REG_SZ:
    case reg::REG_EXPAND_SZ:
      // The two zero bytes are the UTF-16 terminator, stored as part of the data: "1" becomes 31
      // 00 00 00.
      return Utf16Bytes(Wide(data)) + std::string(2, '\0');
    case reg::REG_MULTI_SZ: {
      std::string out;
      size_t start = 0;
      // Each string gets its own terminator and one more closes the list. `a\0b c` with the
      // default separator makes 4 + 8 + 2 = 14 bytes. Empty data skips the loop and stores only
      // the closing terminator, while a separator at the very end adds an empty string. The
      // separator must not be empty, or `start` would never advance; ParseOptions refuses an empty
      // one.
      while (start <= data.size() && !data.empty()) {
        const size_t end = data.find(separator, start);
        out += Utf16Bytes(Wide(data.substr(start, end - start))) + std::string(2, '\0');
        if (end == std::string_view::npos) break;
        start = end + separator.size();
      }
      return out + std::string(2, '\0');
    }
    case reg::REG_DWORD:
    case reg::REG_DWORD_BIG_ENDIAN:
    case reg::REG_QWORD: {
      const bool qword = type == reg::REG_QWORD;
      // Empty or absent data counts as 0.
      const auto v = data.empty() ? std::optional<uint64_t>(0) : ParseNumber(data, qword ? ~0ull : 0xFFFFFFFFull);
      if (!v) return std::nullopt;
      std::string out(qword ? 8 : 4, '\0');
      for (size_t i = 0; i < out.size(); ++i) {
        // The big-endian type puts the highest byte first, so 1 is stored as 00 00 00 01 instead
        // of 01 00 00 00.
        const size_t shift = type == reg::REG_DWORD_BIG_ENDIAN ? (3 - i) : i;
        out[i] = static_cast<char>((*v >> (8 * shift)) & 0xFF);
      }
      return out;
    }
    default: {
      // The remaining types, such as REG_BINARY and REG_NONE, take two hex digits for each byte,
      // so "00ff10" gives three bytes and "abc" is refused.
      if (data.size() % 2 != 0) return std::nullopt;
      std::string out;
      for (size_t i = 0; i < data.size(); i += 2) {
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(data.data() + i, data.data() + i + 2, v, 16);
        // Both characters must have been used: in "1g" the parse succeeds but stops after the
        // first, which only the end pointer reveals.
        if (ec != std::errc() || end != data.data() + i + 2) return std::nullopt;
        out.push_back(static_cast<char>(v));
      }
      return out;
    }
  }
}

// In `value`, nullopt means that neither /v nor /ve was given, while an empty string names the
// key's default value. Query, Add and Delete choose what to act on by that difference.
struct Options {
  std::string op;
  std::string key;
  std::optional<std::string> value;  // /v NAME, or "" for /ve
  bool all_values = false;           // /va
  bool recurse = false;              // /s in query
  bool force = false;
  std::optional<std::string> type;
  std::optional<std::string> data;
  // This is the two characters backslash and zero as typed on the command line, not a NUL byte.
  std::string separator = "\\0";
};

// Parses the switches after the key; nullopt on a syntax error.
std::optional<Options> ParseOptions(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  Options o;
  o.op = Upper(args[0]);
  o.key = args[1];
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string sw = Upper(args[i]);
    // Moves `i` on, so the argument it takes is not read again as a switch. It takes whatever
    // follows, even text that starts with a slash: `/v /f` names a value "/f" and does not set
    // `force`.
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (sw == "/V") {
      // /v and /ve both fill `value`, so giving either twice, or one of each, is a syntax error.
      if (o.value) return std::nullopt;
      o.value = next();
      if (!o.value) return std::nullopt;
    } else if (sw == "/VE") {
      if (o.value) return std::nullopt;
      o.value = "";
    } else if (sw == "/VA" && o.op == "DELETE") {
      o.all_values = true;
    } else if (sw == "/F" && o.op != "QUERY") {
      o.force = true;
    } else if (sw == "/S" && o.op == "QUERY") {
      // /s depends on the operation: for QUERY it is a plain flag, for ADD it takes the separator
      // as its argument.
      o.recurse = true;
    } else if (sw == "/S" && o.op == "ADD") {
      auto sep = next();
      if (!sep || sep->empty()) return std::nullopt;
      o.separator = *sep;
    } else if (sw == "/T" && o.op == "ADD") {
      o.type = next();
      if (!o.type) return std::nullopt;
    } else if (sw == "/D" && o.op == "ADD") {
      o.data = next();
      if (!o.data) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // Tested after the loop so that /va together with /v or /ve is refused in either order.
  if (o.all_values && o.value) return std::nullopt;
  return o;
}

// Only "y" or "yes", in any case, agrees. An empty line, any other text or the end of the input
// declines, so a run without input changes nothing. The flush shows the question before the read
// blocks.
bool Confirm(std::istream& in, std::ostream& out, const std::string& question) {
  out << question << " (Yes/No)? " << std::flush;
  std::string answer;
  if (!std::getline(in, answer)) return false;
  const std::string a = Upper(answer);
  return a == "Y" || a == "YES";
}

// The failure of a call on the hive of `root`, in reg.exe's words where it
// has them.
int Fail(std::ostream& err, reg::Status st, reg::Root root) {
  // A hive that could be opened only for reading although its mode lets it
  // be written (a damaged one whose lock another program holds, so that it
  // cannot be set aside, say) is named with the reason, as the installer
  // names it.
  const std::optional<reg::HiveProblem> problem =
      st == reg::ERROR_ACCESS_DENIED || st == reg::ERROR_REGISTRY_CORRUPT || st == reg::ERROR_FILE_NOT_FOUND
          ? reg::HiveProblemOf(root)
          : std::nullopt;
  // A change refused by a hive that is read-only as it stands says why.
  const reg::ReadOnlyCause read_only =
      !problem && st == reg::ERROR_ACCESS_DENIED ? reg::WhyHiveIsReadOnly(root) : reg::ReadOnlyCause::kWritable;
  // The branches go from the most specific cause to the least, and the order matters: a general
  // message placed earlier would hide the reason found above. An access refusal caused by damage
  // is kept out of the plain "Access is denied" branch so that it reaches the one that names the
  // damage.
  if (problem) {
    err << "ERROR: the registry hive " << (reg::IsHiveJournal(problem->hive) ? "journal " : "")
        << problem->hive.string() << " cannot be used (" << problem->why << ").\n";
  } else if (read_only == reg::ReadOnlyCause::kRoots) {
    err << "ERROR: Access is denied: the registry hive " << reg::HiveFile(root).string()
        << " is root's, and only a run as root changes it.\n";
  } else if (read_only == reg::ReadOnlyCause::kHeld ||
             // A change of a hive opened for writing that met another
             // program's write lock, held past the wait.
             (st == reg::ERROR_REGISTRY_IO_FAILED && reg::ChangeMetAHeldLock(root))) {
    err << "ERROR: the registry hive " << reg::HiveFile(root).string()
        << " is held by another program; nothing was changed.\n";
  } else if (read_only == reg::ReadOnlyCause::kMode) {
    err << "ERROR: Access is denied: the registry hive " << reg::HiveFile(root).string() << " is read-only.\n";
  } else if (st == reg::ERROR_ACCESS_DENIED && read_only != reg::ReadOnlyCause::kDamaged) {
    err << "ERROR: Access is denied.\n";
  } else if (st == reg::ERROR_FILE_NOT_FOUND) {
    err << kNotFound << "\n";
  } else if (st == reg::ERROR_REGISTRY_CORRUPT || read_only == reg::ReadOnlyCause::kDamaged) {
    // A damaged hive that may be written is set aside when it is opened and
    // a new one started; a read-only one stays, and fails every call.
    err << "ERROR: The registry hive " << reg::HiveFile(root).string() << " is damaged"
        << (reg::HiveIsReadOnly(root) ? " and read-only, so it is left as it is: nothing in it can be read" : "")
        << ".\n";
  } else {
    err << "ERROR: " << fmt::format("The registry call failed with status {}.", st) << "\n";
  }
  // Always 1, so callers can return the result of this call directly as their exit code.
  return 1;
}

// An empty `op` points to the general help, `REG /?`; otherwise the hint names the operation, as
// in `REG ADD /?`.
int Syntax(std::ostream& err, const std::string& op) {
  err << "ERROR: Invalid syntax.\nType \"REG " << (op.empty() ? std::string("") : op + " ") << "/?\" for usage.\n";
  return 1;
}

// The end of an enumeration: ERROR_NO_MORE_ITEMS is a complete list, any
// other status a failure that cut it short.
reg::Status EndOf(reg::Status st) { return st == reg::ERROR_NO_MORE_ITEMS ? reg::ERROR_SUCCESS : st; }

// Prints the key's values; the enumeration's outcome.
reg::Status ListValues(const reg::Key& key, std::ostream& out, bool* any_value) {
  std::u16string name;
  uint32_t type = 0;
  std::string data;
  *any_value = false;
  reg::Status st = reg::ERROR_SUCCESS;
  // The status is assigned in the loop condition, so after the loop `st` holds the reason the
  // enumeration stopped. Rows printed before a failure stay in the output.
  for (uint32_t i = 0; (st = key.EnumValue(i, &name, &type, &data)) == reg::ERROR_SUCCESS; ++i) {
    PrintValue(out, name, type, data);
    *any_value = true;
  }
  return EndOf(st);
}

// Gathers the names before the caller opens or prints any of them. After a failure the list may be
// partly filled, and both callers return without using it.
reg::Status SubKeys(const reg::Key& key, std::vector<std::u16string>* children) {
  std::u16string name;
  reg::Status st = reg::ERROR_SUCCESS;
  for (uint32_t i = 0; (st = key.EnumKey(i, &name)) == reg::ERROR_SUCCESS; ++i) children->push_back(name);
  return EndOf(st);
}

reg::Status ListKey(const reg::Key& key, std::ostream& out) {
  out << "\n" << Narrow(key.Path()) << "\n";
  bool any_value = false;
  if (const reg::Status st = ListValues(key, out, &any_value); st != reg::ERROR_SUCCESS) return st;
  std::vector<std::u16string> children;
  if (const reg::Status st = SubKeys(key, &children); st != reg::ERROR_SUCCESS) return st;
  // The blank line separates values from sub-keys, so it is left out when either is absent.
  if (any_value && !children.empty()) out << "\n";
  for (const auto& child : children) out << Narrow(key.Path()) << "\\" << Narrow(child) << "\n";
  return reg::ERROR_SUCCESS;
}

// Each sub-key is opened from its parent, so a deep tree costs one look-up
// per key rather than a walk from the root for each.
reg::Status ListTree(const reg::Key& key, std::ostream& out) {
  out << Narrow(key.Path()) << "\n";
  bool any_value = false;
  if (const reg::Status st = ListValues(key, out, &any_value); st != reg::ERROR_SUCCESS) return st;
  // A key without values gets no blank line, so its sub-keys follow directly under its path.
  if (any_value) out << "\n";
  std::vector<std::u16string> children;
  if (const reg::Status st = SubKeys(key, &children); st != reg::ERROR_SUCCESS) return st;
  for (const auto& child : children) {
    reg::Key sub;
    const reg::Status st = reg::OpenKey(key, child, reg::KEY_READ, &sub);
    if (st == reg::ERROR_FILE_NOT_FOUND) continue;  // deleted since it was listed
    if (st != reg::ERROR_SUCCESS) return st;
    // Prints depth first: a key, its values, then each child's whole subtree before the next
    // child. The first failure goes up through all levels and ends the listing. Recursion is as
    // deep as the key tree.
    if (const reg::Status sub_st = ListTree(sub, out); sub_st != reg::ERROR_SUCCESS) return sub_st;
  }
  return reg::ERROR_SUCCESS;
}

// Shows a single value, a whole subtree or one key, in that order of choice: when /v or /ve is
// given, /s has no effect.
int Query(const Options& o, const KeyName& k, std::ostream& out, std::ostream& err) {
  reg::Key key;
  if (const reg::Status st = reg::OpenKey(k.root, k.sub_key, reg::KEY_READ, &key); st != reg::ERROR_SUCCESS) {
    return Fail(err, st, k.root);
  }
  if (o.value) {
    const std::u16string name = Wide(*o.value);
    uint32_t type = 0;
    std::string data;
    // The value is read before anything is printed, so a missing value leaves the output empty.
    // The row then shows the name as the user typed it, not in its stored spelling.
    if (const reg::Status st = key.GetValue(name, &type, &data); st != reg::ERROR_SUCCESS) return Fail(err, st, k.root);
    out << "\n" << Narrow(key.Path()) << "\n";
    PrintValue(out, name, type, data);
    out << "\n";
    return 0;
  }
  // A listing cut short by a failure says so and ends non-zero.
  if (o.recurse) {
    out << "\n";
    if (const reg::Status st = ListTree(key, out); st != reg::ERROR_SUCCESS) return Fail(err, st, k.root);
    return 0;
  }
  if (const reg::Status st = ListKey(key, out); st != reg::ERROR_SUCCESS) return Fail(err, st, k.root);
  return 0;
}

// Type, switches and data are all checked before CreateKey, so a command with bad syntax leaves no
// new key behind. Without /v or /ve it only creates the key.
int Add(const Options& o, const KeyName& k, std::istream& in, std::ostream& out, std::ostream& err) {
  uint32_t type = reg::REG_SZ;
  if (o.type) {
    const auto t = NameToType(*o.type);
    if (!t) {
      err << "ERROR: Invalid syntax.\nType \"REG ADD /?\" for usage.\n";
      return 1;
    }
    type = *t;
  }
  // A type or data without /v or /ve has no value to go to. Naming the default value takes an
  // explicit /ve.
  if (!o.value && (o.type || o.data)) return Syntax(err, "ADD");
  // If no value was named, this encodes an empty REG_SZ, which cannot fail and is not used.
  const auto bytes = EncodeData(type, o.data.value_or(""), o.separator);
  if (!bytes) {
    err << "ERROR: Invalid syntax.\nType \"REG ADD /?\" for usage.\n";
    return 1;
  }
  reg::Key key;
  if (const reg::Status st = reg::CreateKey(k.root, k.sub_key, reg::KEY_ALL_ACCESS, &key); st != reg::ERROR_SUCCESS) {
    return Fail(err, st, k.root);
  }
  if (o.value) {
    const std::u16string name = Wide(*o.value);
    // The null pointers ask only whether the value exists. The question comes up only when it does
    // and /f is absent; on any other status SetValue goes ahead and reports its own failure.
    if (!o.force && key.GetValue(name, nullptr, nullptr) == reg::ERROR_SUCCESS &&
        !Confirm(in, out, fmt::format("Value {} exists, overwrite", name.empty() ? "(Default)" : *o.value))) {
      out << "The operation was canceled by the user.\n";
      // Declining is not an error: the stored value stays and the exit code is 0.
      return 0;
    }
    if (const reg::Status st = key.SetValue(name, type, *bytes); st != reg::ERROR_SUCCESS) return Fail(err, st, k.root);
  }
  out << kSuccess << "\n";
  return 0;
}

// Removes one value, all values or the key with everything below it. The key is opened first in
// each case, so a missing key is reported before any question is asked.
int Delete(const Options& o, const KeyName& k, std::istream& in, std::ostream& out, std::ostream& err) {
  reg::Key key;
  if (const reg::Status st = reg::OpenKey(k.root, k.sub_key, reg::KEY_ALL_ACCESS, &key); st != reg::ERROR_SUCCESS) {
    return Fail(err, st, k.root);
  }
  if (o.value) {
    const std::u16string name = Wide(*o.value);
    // Checked before the question, so the user is not asked to confirm the removal of a value that
    // cannot be found.
    if (key.GetValue(name, nullptr, nullptr) != reg::ERROR_SUCCESS) return Fail(err, reg::ERROR_FILE_NOT_FOUND, k.root);
    if (!o.force &&
        !Confirm(in, out, fmt::format("Delete the registry value {}", name.empty() ? "(Default)" : *o.value))) {
      return 0;
    }
    if (const reg::Status st = key.DeleteValue(name); st != reg::ERROR_SUCCESS) return Fail(err, st, k.root);
  } else if (o.all_values) {
    if (!o.force && !Confirm(in, out, "Delete all values under the registry key " + Narrow(key.Path()))) return 0;
    std::u16string name;
    reg::Status st = reg::ERROR_SUCCESS;
    // Asks for index 0 each time because every deletion moves the remaining values down; a rising
    // index would skip some. A failure part of the way leaves the values already deleted gone.
    while ((st = key.EnumValue(0, &name)) == reg::ERROR_SUCCESS) {
      if (const reg::Status del = key.DeleteValue(name); del != reg::ERROR_SUCCESS) return Fail(err, del, k.root);
    }
    // Running out of values is the normal end of the loop; EndOf turns it into success and keeps
    // other statuses as failures.
    if (EndOf(st) != reg::ERROR_SUCCESS) return Fail(err, st, k.root);
  } else {
    if (!o.force && !Confirm(in, out, "Permanently delete the registry key " + Narrow(key.Path()))) return 0;
    // The handle served to check that the key exists and to name it in the question; DeleteTree
    // works from the root and path instead.
    key.Close();
    const reg::Status st = reg::DeleteTree(k.root, k.sub_key);
    if (st != reg::ERROR_SUCCESS) return Fail(err, st, k.root);
  }
  out << kSuccess << "\n";
  return 0;
}

void Usage(std::ostream& out) {
  out << "REG QUERY KeyName [/v ValueName | /ve] [/s]\n"
         "REG ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] [/f]\n"
         "REG DELETE KeyName [/v ValueName | /ve | /va] [/f]\n\n"
         "  KeyName  ROOTKEY\\SubKey, ROOTKEY one of HKLM, HKCU, HKCR\n"
         "  Type     REG_SZ, REG_MULTI_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE\n";
}

}  // namespace

// Each stage returns early, so the store is not consulted until the operation, switches and key
// name have been accepted.
int RunReg(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  // Help is recognised only as the first argument or as the sole one after the operation; further
  // along, "/?" is an unknown switch and a syntax error. A run with no arguments prints the same
  // text but ends with 1.
  if (args.empty() || args[0] == "/?" || (args.size() == 2 && args[1] == "/?")) {
    Usage(out);
    return args.empty() ? 1 : 0;
  }
  const std::string op = Upper(args[0]);
  // Must come before ParseOptions, which accepts any operation name. It also lets the last line of
  // this function treat whatever is neither QUERY nor ADD as DELETE.
  if (op != "QUERY" && op != "ADD" && op != "DELETE") return Syntax(err, "");
  const auto options = ParseOptions(args);
  if (!options) return Syntax(err, op);
  const auto key = ParseKey(options->key);
  if (!key) {
    err << "ERROR: Invalid key name.\nType \"REG " << op << " /?\" for usage.\n";
    return 1;
  }
  // Every call would fail, and a query would claim the key is missing.
  // Root's hives, seen from another user's reg, are read and never changed.
  if (const std::string problem = reg::StoreProblem(reg::StoreUse::kReadRootsHives); !problem.empty()) {
    err << "ERROR: " << problem << ".\n";
    return 1;
  }
  if (op == "QUERY") return Query(*options, *key, out, err);
  if (op == "ADD") return Add(*options, *key, in, out, err);
  return Delete(*options, *key, in, out, err);
}

}  // namespace reg_tool
