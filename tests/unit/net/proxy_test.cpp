#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/url.h"

namespace qx::net {
namespace {

TEST(NoProxyTest, MatchesLikeCurl) {
  struct Case {
    const char* noProxy;
    const char* host;
    std::uint16_t port;
    bool exempt;
  };
  const Case cases[] = {
      // "*" and empty lists
      {"*", "anything.example", 443, true},
      {"", "example.com", 443, false},
      {"other.org, *", "example.com", 443, true},
      // names at label boundaries, any letter case, leading and trailing dots
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"example.com", "example.com.evil.org", 443, false},
      {".example.com", "example.com", 443, true},
      {".example.com", "a.b.example.com", 443, true},
      {"EXAMPLE.com", "Api.Example.COM", 443, true},
      {"example.com.", "example.com", 443, true},
      {"example.com", "example.com.", 443, true},
      {"com", "example.com", 443, true},
      // separators: commas, blanks, both
      {"a.org,b.org", "b.org", 443, true},
      {"a.org b.org", "b.org", 443, true},
      {" a.org ,\tb.org ", "b.org", 443, true},
      // ports
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"127.0.0.1:8443", "127.0.0.1", 8443, true},
      {"127.0.0.1:8443", "127.0.0.1", 9000, false},
      {"[::1]:8443", "::1", 8443, true},
      {"[::1]:8443", "::1", 443, false},
      // addresses: exact, never by name, loopback only when listed
      {"127.0.0.1", "127.0.0.1", 443, true},
      {"127.0.0.1", "127.0.0.2", 443, false},
      {"localhost", "127.0.0.1", 443, false},
      {"127.0.0.1", "localhost", 443, false},
      {"example.com", "127.0.0.1", 443, false},
      {"::1", "::1", 443, true},
      {"::1", "[::1]", 443, true},
      {"0:0:0:0:0:0:0:1", "::1", 443, true},
      // CIDR ranges
      {"10.0.0.0/8", "10.20.30.40", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.1.0/24", "192.168.1.255", 443, true},
      {"192.168.1.0/24", "192.168.2.1", 443, false},
      {"127.0.0.0/31", "127.0.0.1", 443, true},
      {"0.0.0.0/0", "8.8.8.8", 443, true},
      {"fd00::/8", "fd12::1", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
      {"10.0.0.0/8", "::1", 443, false},
      {"10.0.0.0/33", "10.0.0.1", 443, false},
      {"10.0.0.0/x", "10.0.0.1", 443, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " vs " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(NoProxyMatches(c.noProxy, c.host, c.port), c.exempt);
  }
}

TEST(ProxyForUrlTest, ReadsTheVariablesLikeCurl) {
  struct Case {
    const char* name;
    const char* url;
    std::map<std::string, std::string> env;
    std::string proxy;  // host:port, or empty for a direct connection
  };
  const Case cases[] = {
      {"none set", "wss://h/api", {}, ""},
      {"wss uses HTTPS_PROXY", "wss://h/api", {{"HTTPS_PROXY", "p:3128"}}, "p:3128"},
      {"lower case first", "wss://h/api", {{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:2"}}, "low:1"},
      {"empty lower case is unset", "wss://h/api", {{"https_proxy", ""}, {"HTTPS_PROXY", "up:2"}}, "up:2"},
      {"wss ignores http_proxy", "wss://h/api", {{"http_proxy", "p:1"}}, ""},
      {"ws uses http_proxy", "ws://h/api", {{"http_proxy", "p:1"}}, "p:1"},
      {"ws ignores upper-case HTTP_PROXY", "ws://h/api", {{"HTTP_PROXY", "p:1"}}, ""},
      {"ws ignores https_proxy", "ws://h/api", {{"https_proxy", "p:1"}}, ""},
      {"all_proxy as a fallback", "wss://h/api", {{"ALL_PROXY", "all:9"}}, "all:9"},
      {"scheme variable before all_proxy", "wss://h/api", {{"all_proxy", "all:9"}, {"HTTPS_PROXY", "p:1"}}, "p:1"},
      {"default proxy port", "wss://h/api", {{"HTTPS_PROXY", "http://p"}}, "p:1080"},
      {"NO_PROXY exempts", "wss://h.example/api", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example"}}, ""},
      {"no_proxy before NO_PROXY",
       "wss://h.example/api",
       {{"HTTPS_PROXY", "p:1"}, {"no_proxy", "other"}, {"NO_PROXY", "example"}},
       "p:1"},
      {"NO_PROXY with the URL's default port", "wss://h/api", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "h:443"}}, ""},
      {"NO_PROXY with the URL's port", "wss://h:8443/api", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "h:443"}}, "p:1"},
      {"loopback is not exempt", "wss://127.0.0.1:8443/api", {{"HTTPS_PROXY", "p:1"}}, "p:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = ParseUrl(c.url);
    ASSERT_TRUE(url);
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    auto proxy = ProxyForUrl(*url, env);
    ASSERT_TRUE(proxy) << proxy.error().message;
    EXPECT_EQ(*proxy ? (*proxy)->host + ":" + std::to_string((*proxy)->port) : "", c.proxy);
  }
}

TEST(ProxyUrlTest, CredentialsAndSchemes) {
  auto proxy = ParseProxyUrl("http://al%40ce:p%3Ass@proxy.local:3128/");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->host, "proxy.local");
  EXPECT_EQ(proxy->port, 3128);
  EXPECT_TRUE(proxy->hasCredentials);
  EXPECT_EQ(proxy->username, "al@ce");
  EXPECT_EQ(proxy->password, "p:ss");

  auto bare = ParseProxyUrl("[::1]:8080");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host, "::1");
  EXPECT_FALSE(bare->hasCredentials);

  EXPECT_FALSE(ParseProxyUrl("socks5://p:1080"));
  EXPECT_FALSE(ParseProxyUrl("https://p:443"));
  EXPECT_FALSE(ParseProxyUrl("http://p:notaport"));
  auto bad = ParseProxyUrl("http://user:s3cret@p:notaport");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.find("s3cret"), std::string::npos);
}

TEST(UrlTest, ParsesServerUrls) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* target;
    const char* normalised;
  };
  const Case cases[] = {
      {"wss://nas.local/api/current", "wss", "nas.local", 443, "/api/current", "wss://nas.local/api/current"},
      {"ws://10.0.0.5:8080/api/current", "ws", "10.0.0.5", 8080, "/api/current", "ws://10.0.0.5:8080/api/current"},
      {"WSS://NAS.Local:443/api?x=1#frag", "wss", "nas.local", 443, "/api?x=1", "wss://nas.local:443/api?x=1"},
      {"wss://[::1]:9443/api/current", "wss", "::1", 9443, "/api/current", "wss://[::1]:9443/api/current"},
      {"wss://host", "wss", "host", 443, "/", "wss://host/"},
      {"wss://user:pw@host/api", "wss", "host", 443, "/api", "wss://host/api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->Text(), c.normalised);
  }
  for (const char* bad : {"", "nas.local/api", "://host", "wss://", "wss://host:0/", "wss://host:70000/",
                          "wss://host:x/", "wss://[::1/api", "wss://ho st/api", "1ws://host/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseUrl(bad));
  }
}

}  // namespace
}  // namespace qx::net
