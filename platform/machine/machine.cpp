/*
 * Loads machine.json from the root by file descriptor, parses it and caches the object for the
 * process. Facts() returns a copy made under the mutex, and it reads again when the root path
 * differs from the cached one or Reload() has cleared the flag.
 */
#include "platform/machine/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <sstream>

#include "platform/machine/root_dir.h"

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
  c.loaded = true;
  // Emptied before anything can fail, so the early returns below give an empty object and not the
  // facts of the previous root.
  c.facts = nlohmann::json::object();
  // Only a regular file is read (a link to one is followed, as before); a
  // FIFO, device or folder there is no machine file and is never waited on.
  const int fd = ::open((root + "/machine.json").c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return c.facts;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    std::cerr << "machine.json is not a regular file; ignored\n";
    return c.facts;
  }
  std::string text(static_cast<size_t>(kMaxFileSize) + 1, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked, so it repeats until end of file or a full buffer; a
  // full buffer means the file exceeds the limit.
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (text.size() > static_cast<size_t>(kMaxFileSize)) {
    std::cerr << "machine.json is larger than 1 MiB; ignored\n";
    return c.facts;
  }
  // With exceptions turned off, a syntax error comes back as a discarded value.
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
