/*
 * Reads the host's system files as text, at their real paths or below a substitute folder named by
 * the machine facts. Both readers go through Path, so one setting redirects them together.
 */
#include "platform/host_files.h"

#include <fstream>

#include "platform/machine.h"
#include "platform/root.h"

namespace platform::host {

// With "host_root" set to "fix", "/proc/stat" becomes <root>/fix/proc/stat; a missing or
// non-string value leaves the path as given.
std::filesystem::path Path(std::string_view absolute) {
  const auto facts = machine::Facts();
  const auto it = facts.find("host_root");
  if (it == facts.end() || !it->is_string()) return std::filesystem::path(absolute);
  std::filesystem::path base = it->get<std::string>();
  if (base.is_relative()) base = root::RootDir() / base;
  // The system path is always absolute: drop its leading slashes so that it
  // lands below the fixture instead of replacing it.
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return base / absolute;
}

std::optional<std::string> ReadFile(std::string_view absolute, size_t limit) {
  std::ifstream f(Path(absolute), std::ios::binary);
  if (!f) return std::nullopt;
  // Reads up to the limit without asking for a size, since /proc files commonly report zero.
  // Longer content is cut at the limit.
  std::string text(limit, '\0');
  f.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<size_t>(f.gcount()));
  return text;
}

std::optional<std::string> ReadLine(std::string_view absolute) {
  auto text = ReadFile(absolute, 4096);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return text;
}

}  // namespace platform::host
