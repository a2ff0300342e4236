/*
 * Turns os-release text into one display name and reads the kernel release. DistributionName
 * passes each candidate file to PrettyNameOf, which collects the assignments into a map before
 * choosing, so the order of keys in the file does not matter.
 */
#include "platform/system/os_release.h"

#include <map>

#include "platform/files/host_files.h"

namespace platform::os {
namespace {

// One value of a KEY=value line: quotes removed, escapes resolved.
std::string Unquote(std::string_view v) {
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash yields the character after it; one at the very end is kept as it is.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> PrettyNameOf(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    const size_t eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos || eq == 0) continue;
    // A key that appears twice keeps its last value.
    values[std::string(line.substr(0, eq))] = Unquote(line.substr(eq + 1));
  }
  // An empty PRETTY_NAME counts as absent and falls back to NAME.
  if (auto it = values.find("PRETTY_NAME"); it != values.end() && !it->second.empty()) return it->second;
  const auto name = values.find("NAME");
  if (name == values.end() || name->second.empty()) return std::nullopt;
  const auto version = values.find("VERSION");
  if (version == values.end() || version->second.empty()) return name->second;
  return name->second + " " + version->second;
}

std::string DistributionName() {
  // The second file is also tried when the first is readable but names nothing.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (const auto text = host::ReadFile(path, 64u << 10)) {
      if (auto name = PrettyNameOf(*text)) return *name;
    }
  }
  return "Linux";
}

std::string KernelRelease() { return host::ReadLine("/proc/sys/kernel/osrelease").value_or(""); }

}  // namespace platform::os
