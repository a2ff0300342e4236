#include "platform/desktop/desktop_entry.h"

#include <map>

namespace platform::desktop_entry {
namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";
// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters that take a backslash inside a quoted Exec argument.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";
constexpr std::string_view kFieldCodes = "fFuUdDnNickvm";

// The string escapes of a value. A leading blank would be taken for padding
// after '=' and is written as "\s".
std::string EscapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        out += (i == 0) ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Undoes EscapeValue; an unknown escape stays as it stands (Exec's own
// escapes such as "\$" pass through to the Exec layer this way).
std::string UnescapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char n = value[i + 1];
    switch (n) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += n;
    }
    ++i;
  }
  return out;
}

std::string DoublePercent(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// "%%" becomes '%'; other '%' stay as they stand.
std::string UndoublePercent(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

bool IsFieldCode(std::string_view raw) {
  return raw.size() == 2 && raw[0] == '%' && kFieldCodes.find(raw[1]) != std::string_view::npos;
}

// Splits an unescaped Exec value into arguments; nullopt for an unterminated
// quote.
std::optional<std::vector<std::string>> SplitExec(std::string_view exec) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < exec.size()) {
    if (exec[i] == ' ' || exec[i] == '\t' || exec[i] == '\n') {
      ++i;
      continue;
    }
    std::string raw;
    bool quoted = false;
    while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t' && exec[i] != '\n') {
      if (exec[i] != '"') {
        raw += exec[i++];
        continue;
      }
      quoted = true;
      ++i;
      bool closed = false;
      while (i < exec.size()) {
        const char c = exec[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\' && i + 1 < exec.size() && kEscapedInQuotes.find(exec[i + 1]) != std::string_view::npos) {
          raw += exec[i + 1];
          i += 2;
          continue;
        }
        raw += c;
        ++i;
      }
      if (!closed) return std::nullopt;
    }
    // A field code stands for files or URLs given at launch; with none it
    // vanishes. A quoted one is text.
    if (!quoted && IsFieldCode(raw)) continue;
    args.push_back(UndoublePercent(raw));
  }
  return args;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string QuoteExecArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string_view::npos) return DoublePercent(arg);
  std::string out = "\"";
  for (char c : arg) {
    if (kEscapedInQuotes.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  out += '"';
  return DoublePercent(out);
}

std::string Format(const DesktopEntry& entry) {
  std::string exec;
  for (const auto& arg : entry.exec) {
    if (!exec.empty()) exec += ' ';
    exec += QuoteExecArgument(arg);
  }
  std::string out;
  out += kGroup;
  out += "\nType=Application\nName=" + EscapeValue(entry.name) + "\n";
  if (!entry.comment.empty()) out += "Comment=" + EscapeValue(entry.comment) + "\n";
  out += "Exec=" + EscapeValue(exec) + "\n";
  if (!entry.icon.empty()) out += "Icon=" + EscapeValue(entry.icon) + "\n";
  out += "Terminal=false\n";
  return out;
}

std::optional<DesktopEntry> Parse(std::string_view text) {
  std::map<std::string, std::string, std::less<>> keys;
  bool any_group = false;
  bool seen_group = false;
  bool in_group = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Trim(line).empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return std::nullopt;
      any_group = true;
      in_group = line == kGroup;
      if (in_group && seen_group) return std::nullopt;  // the group twice
      seen_group = seen_group || in_group;
      continue;
    }
    const size_t eq = line.find('=');
    // Entries before any group, and lines that are no entries, are not
    // allowed; entries of other groups (actions, vendor extensions) are not
    // ours to read.
    if (eq == std::string_view::npos || !any_group) return std::nullopt;
    if (!in_group) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) return std::nullopt;
    // Blanks after '=' are padding; trailing ones belong to the value.
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (!keys.emplace(std::string(key), std::string(value)).second) return std::nullopt;
  }
  auto get = [&](std::string_view key) -> std::optional<std::string> {
    auto it = keys.find(key);
    if (it == keys.end()) return std::nullopt;
    return UnescapeValue(it->second);
  };
  if (get("Type") != "Application") return std::nullopt;
  DesktopEntry entry;
  entry.name = get("Name").value_or("");
  if (entry.name.empty()) return std::nullopt;
  entry.comment = get("Comment").value_or("");
  entry.icon = get("Icon").value_or("");
  auto exec = get("Exec");
  if (!exec) return std::nullopt;
  auto args = SplitExec(*exec);
  if (!args || args->empty() || args->front().empty()) return std::nullopt;
  entry.exec = std::move(*args);
  return entry;
}

}  // namespace platform::desktop_entry
