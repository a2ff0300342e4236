// nuvarel_proxy_script <url> <script url>: the proxies the proxy auto-config
// script at <script url> names for <url>, as libproxy gives them, written to
// standard output one url per line ("direct://", "http://host:port", ...),
// at most 64 KiB of whole lines. Exit status 0 once the answer is written, 1
// when libproxy gave none or it could not be written, 2 for a wrong call.
//
// GetProxyForUrl (platform/net/http_fallback.cpp) runs this program for every
// script: libproxy loads its JavaScript plugin, starts GLib's machinery and
// reads its configuration from the environment, none of which a threaded
// program may do in a forked copy of itself or in its own environment.
#include <proxy.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace {

constexpr size_t kMaxAnswer = 64 * 1024;

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // libproxy's whole configuration: the script for every url, no exceptions.
  const std::string config = std::string("pac+") + argv[2];
  ::setenv("PX_CONFIG_ORDER", "envvar", 1);
  ::setenv("http_proxy", config.c_str(), 1);
  ::setenv("https_proxy", config.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  pxProxyFactory* factory = px_proxy_factory_new();
  char** proxies = factory ? px_proxy_factory_get_proxies(factory, argv[1]) : nullptr;
  std::string answer;
  for (size_t i = 0; proxies && proxies[i]; ++i) {
    const std::string_view entry = proxies[i];
    if (answer.size() + entry.size() + 1 > kMaxAnswer) break;
    answer.append(entry).append("\n");
  }
  const bool written = proxies && WriteAll(STDOUT_FILENO, answer);
  // The answer is out: end here, without the exit handlers. In a sanitized
  // build the leak check at exit walks the JavaScript engine's reserved
  // memory and crashes on it.
  ::_exit(written ? 0 : 1);
}
