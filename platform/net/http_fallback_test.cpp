/*
 * Checks the url, proxy-list, registry and proxy-script functions of the fallback HTTP stack
 * through their public header. The parsing tests run tables of literal inputs, where nullopt
 * stands for a refusal or for no proxy. The settings test writes values into the emulated registry
 * and reads them back as a ProxyConfig after each change. The script tests start with text in the
 * output string, so a call that fails without clearing it is noticed.
 */
#include "platform/net/http_fallback.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/machine/text.h"
#include "platform/store/registry.h"
#include "testing/scoped_root.h"

namespace {

namespace fb = platform::http_fallback;
namespace reg = platform::registry;

TEST(HttpFallbackUrl, CracksHttpAndHttpsOnly) {
  struct Case {
    const char* url;
    std::optional<fb::Url> want;
  };
  const Case cases[] = {
      {"http://example.com", fb::Url{false, "example.com", 80, "/"}},
      {"HTTPS://Example.com:8443/a/b?x=1#frag", fb::Url{true, "Example.com", 8443, "/a/b?x=1"}},
      {"https://h?q", fb::Url{true, "h", 443, "/?q"}},
      {"http://[::1]:81/p", fb::Url{false, "::1", 81, "/p"}},
      {"ftp://example.com/file", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"example.com/path", std::nullopt},
      {"http://user:pw@example.com/", std::nullopt},
      {"http://:80/", std::nullopt},
      {"http://h:0/", std::nullopt},
      {"http://h:65536/", std::nullopt},
      {"http://h:8x/", std::nullopt},
      {"http://h/a b", std::nullopt},
      {"http://h/\r\nX: y", std::nullopt},
  };
  // Url's defaulted comparison covers all four fields, so a wrong default port or a kept fragment
  // fails the case as well.
  for (const auto& c : cases) EXPECT_EQ(fb::CrackUrl(c.url), c.want) << c.url;
}

TEST(HttpFallbackProxy, PicksTheEntryForTheSchemeUnlessBypassed) {
  // The first two urls share a host, so only the scheme can change the entry chosen; "intranet"
  // has no dot, which "<local>" needs.
  const fb::Url http{false, "api.example.com", 80, "/"};
  const fb::Url https{true, "api.example.com", 443, "/"};
  const fb::Url local{false, "intranet", 80, "/"};
  struct Case {
    const char* list;
    const char* bypass;
    fb::Url url;
    std::optional<fb::Endpoint> want;
  };
  // An entry without a port gets 80, also when it is written without a scheme. In "HTTPS=sp:2
  // plain:3" the blank separates two entries, and the one for the scheme wins over the plain one.
  // Port 99999 does not fit 16 bits, so the list gives no proxy. A bypass entry may carry a port:
  // "api.example.com:80" matches the http url, whose port is 80.
  const Case cases[] = {
      {"proxy:3128", "", http, fb::Endpoint{"proxy", 3128}},
      {"proxy:3128", "", https, fb::Endpoint{"proxy", 3128}},
      {"proxy", "", http, fb::Endpoint{"proxy", 80}},
      {"http://proxy:8080/", "", http, fb::Endpoint{"proxy", 8080}},
      {"http=hp:1;https=sp:2", "", http, fb::Endpoint{"hp", 1}},
      {"http=hp:1;https=sp:2", "", https, fb::Endpoint{"sp", 2}},
      {"HTTPS=sp:2 plain:3", "", https, fb::Endpoint{"sp", 2}},
      {"ftp=fp:21", "", http, std::nullopt},
      {"socks=s:1080", "", https, std::nullopt},
      {"proxy:99999", "", http, std::nullopt},
      {"", "", http, std::nullopt},
      {"proxy:3128", "*.example.com", http, std::nullopt},
      {"proxy:3128", "*.EXAMPLE.com;other", https, std::nullopt},
      {"proxy:3128", "api.example.com:80", http, std::nullopt},
      {"proxy:3128", "<local>", local, std::nullopt},
      {"proxy:3128", "<local>", http, fb::Endpoint{"proxy", 3128}},
      {"proxy:3128", "*.other.com", http, fb::Endpoint{"proxy", 3128}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fb::SelectProxy(c.list, c.bypass, c.url), c.want) << c.list << " / " << c.bypass << " / " << c.url.host;
  }
}

void SetString(reg::Key& key, std::u16string_view name, std::u16string_view value) {
  // The registry takes bytes, and the terminating null is stored as part of the value: "<local>"
  // is 7 characters, so 8 units or 16 bytes are written.
  std::u16string data(value);
  data.push_back(u'\0');
  // A failed assertion leaves only this helper; the test that called it goes on.
  ASSERT_EQ(
      key.SetValue(name, reg::REG_SZ, std::string_view(reinterpret_cast<const char*>(data.data()), data.size() * 2)),
      reg::ERROR_SUCCESS);
}

void SetDword(reg::Key& key, std::u16string_view name, uint32_t value) {
  ASSERT_EQ(key.SetValue(name, reg::REG_DWORD, std::string_view(reinterpret_cast<const char*>(&value), 4)),
            reg::ERROR_SUCCESS);
}

TEST(HttpFallbackProxy, ReadsTheUsersInternetSettings) {
  testing_support::ScopedRoot root;
  fb::ProxyConfig config;
  uint32_t error = 0;
  // The key does not exist yet: that counts as success with nothing set, not as an error.
  ASSERT_TRUE(fb::GetIEProxyConfigForCurrentUser(&config, &error));
  EXPECT_TRUE(config.proxy.empty());

  reg::Key key;
  ASSERT_EQ(reg::CreateKey(reg::Root::kCurrentUser, u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                           reg::KEY_ALL_ACCESS, &key),
            reg::ERROR_SUCCESS);
  SetString(key, u"ProxyServer", u"proxy.lan:3128");
  SetString(key, u"ProxyOverride", u"<local>");
  SetString(key, u"AutoConfigURL", u"http://wpad/proxy.pac");
  // The list counts only while the proxy is switched on.
  SetDword(key, u"ProxyEnable", 0);
  ASSERT_TRUE(fb::GetIEProxyConfigForCurrentUser(&config, &error));
  // The same config object is filled by each call. The script address is read even while the proxy
  // is switched off, as the next check shows.
  EXPECT_EQ(config.proxy, "");
  EXPECT_EQ(config.auto_config_url, "http://wpad/proxy.pac");

  // Only the switch changes here, so the list that now appears was held back by ProxyEnable alone.
  SetDword(key, u"ProxyEnable", 1);
  ASSERT_TRUE(fb::GetIEProxyConfigForCurrentUser(&config, &error));
  EXPECT_EQ(config.proxy, "proxy.lan:3128");
  EXPECT_EQ(config.bypass, "<local>");
}

// Only an http script address is fetched; any other is refused before any
// traffic or child process (scripts served on 127.0.0.1 are run in the
// fallback transport's tests).
TEST(HttpFallbackProxy, AScriptAddressOtherThanHttpIsRefused) {
  // Besides other schemes, the list holds an empty address and an http one with a blank in it,
  // which get the same error.
  for (const char* script : {"https://127.0.0.1:9/proxy.pac", "file:///etc/proxy.pac", "ftp://127.0.0.1/p.pac", "",
                             "http://127.0.0.1:9/a b.pac"}) {
    SCOPED_TRACE(script);
    std::string proxy = "left over";
    uint32_t error = 0;
    EXPECT_FALSE(fb::GetProxyForUrl("http://127.0.0.1:9/x", script, &proxy, &error));
    EXPECT_EQ(error, fb::ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
    EXPECT_EQ(proxy, "");
  }
}

// What the script program does decides the answer: its http proxies in
// order up to "direct://", nothing else; a program that is missing, fails,
// says too much or never ends gives 12166, and a missing one is told once.
// Stand-ins written as shell scripts take the program's place.
TEST(HttpFallbackProxy, TheScriptProgramsOutcomeDecides) {
  testing_support::ScopedRoot root;
  const std::string url = "http://127.0.0.1:9/x";
  const std::string script = "http://127.0.0.1:9/proxy.pac";
  struct Case {
    const char* name;
    const char* body;  // none: the program is missing
    bool ok;
    std::string proxy;
  };
  const Case cases[] = {
      {"answers",
       "[ \"$1\" = \"http://127.0.0.1:9/x\" ] && [ \"$2\" = \"http://127.0.0.1:9/proxy.pac\" ] || exit 3\n"
       "echo http://127.0.0.1:3128; echo socks://127.0.0.1:1080; echo http://127.0.0.1:8080/\n"
       "echo direct://; echo http://127.0.0.1:9",
       true, "127.0.0.1:3128;127.0.0.1:8080"},
      {"direct", "echo direct://", true, ""},
      {"missing", nullptr, false, ""},
      {"fails", "echo http://127.0.0.1:3128; exit 1", false, ""},
      {"says_too_much", "exec yes http://127.0.0.1:3128", false, ""},
      {"never_ends", "exec sleep 600", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a folder of its own, so the "missing" case finds no program left by an earlier
    // one.
    const std::filesystem::path folder = root.path() / c.name;
    std::filesystem::create_directories(folder);
    const std::filesystem::path program = folder / "nuvarel_proxy_script";
    if (c.body) {
      testing_support::WriteHostFile(program, std::string("#!/bin/sh\n") + c.body + "\n");
      // The kernel starts a script by its "#!" line only when the file has execute permission.
      std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    std::string proxy = "left over";
    uint32_t error = 0;
    // Wide enough for a slow start; the endless one is ended by it.
    const auto limit = c.ok ? std::chrono::seconds(60) : std::chrono::seconds(1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(fb::GetProxyForUrl(url, script, &proxy, &error, limit, program), c.ok);
    if (!c.body) {
      // The second call fails like the first, but must add nothing to the captured standard error.
      EXPECT_FALSE(fb::GetProxyForUrl(url, script, &proxy, &error, limit, program));
    }
    // This also ends the capture; googletest allows one at a time, so it must happen before the
    // next case starts another.
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(proxy, c.proxy);
    if (!c.ok) {
      EXPECT_EQ(error, fb::ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
    }
    if (!c.body) {
      // An exact match, so a second copy of the message from the repeated call would fail it.
      EXPECT_EQ(told,
                "http_fallback: proxy scripts cannot be run: " + program.string() + ": No such file or directory\n");
    }
  }
}

}  // namespace
