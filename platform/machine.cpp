/*
 * Reads machine.json from the root through a stream and hands out copies of the parsed object from
 * a process-wide cache under one mutex. Reload() just clears the loaded flag, so the next Facts()
 * call does the reading.
 */
#include "platform/machine.h"

#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "platform/root.h"

namespace platform::machine {
namespace {

struct Cache {
  std::mutex mu;
  std::string root;
  bool loaded = false;
  nlohmann::json facts = nlohmann::json::object();
};

Cache& GetCache() {
  static Cache cache;
  return cache;
}

constexpr std::streamsize kMaxFileSize = 1 << 20;

}  // namespace

nlohmann::json Facts() {
  Cache& c = GetCache();
  const std::string root = root::RootDir().string();
  std::lock_guard lock(c.mu);
  if (c.loaded && c.root == root) return c.facts;
  c.root = root;
  // Set before the read, so a missing or malformed file is remembered as an empty object and not
  // tried again on each call.
  c.loaded = true;
  c.facts = nlohmann::json::object();
  std::ifstream f(root + "/machine.json", std::ios::binary);
  if (!f) return c.facts;
  // One byte above the limit tells a file of exactly 1048576 bytes, which is accepted, from a
  // longer one.
  std::string text(static_cast<size_t>(kMaxFileSize) + 1, '\0');
  f.read(text.data(), kMaxFileSize + 1);
  text.resize(static_cast<size_t>(f.gcount()));
  if (text.size() > static_cast<size_t>(kMaxFileSize)) {
    std::cerr << "machine.json is larger than 1 MiB; ignored\n";
    return c.facts;
  }
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    std::cerr << "machine.json is not a JSON object; ignored\n";
    return c.facts;
  }
  c.facts = std::move(parsed);
  return c.facts;
}

void Reload() {
  Cache& c = GetCache();
  std::lock_guard lock(c.mu);
  c.loaded = false;
}

}  // namespace platform::machine
