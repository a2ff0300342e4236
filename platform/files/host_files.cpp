#include "platform/files/host_files.h"

#include <algorithm>
#include <fstream>

#include "platform/machine/machine.h"
#include "platform/machine/root_dir.h"

namespace platform::host {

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
  // The text grows with what is read: files under /proc and /sys report no
  // size, and a buffer of the whole limit would be cleared page by page for
  // a few hundred bytes.
  std::string text;
  char chunk[16384];
  while (text.size() < limit) {
    f.read(chunk, static_cast<std::streamsize>(std::min(sizeof chunk, limit - text.size())));
    const std::streamsize got = f.gcount();
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  return text;
}

std::optional<std::string> ReadLine(std::string_view absolute) {
  auto text = ReadFile(absolute, 4096);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return text;
}

}  // namespace platform::host
