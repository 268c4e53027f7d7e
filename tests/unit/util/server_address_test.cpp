/*
 * Table-driven checks of three address helpers: building a websocket API URL from a host name or
 * URL, taking the host back out of such a URL, and resolving a name to an IPv4 address or
 * returning the text unchanged. Each table pairs an input with its expected output, and a failing
 * row prints the input that caused it.
 */
#include "util/server_address.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(GetApiUrlFromHostName, Cases) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"server1", "wss://server1/api/current"},
      {"server1:8443", "wss://server1:8443/api/current"},
      {"10.0.0.5", "wss://10.0.0.5/api/current"},
      {"[2001:db8::5]:8443", "wss://[2001:db8::5]:8443/api/current"},
      {"wss://server1/other", "wss://server1/other"},
      {"ws://127.0.0.1:8080/api/current", "ws://127.0.0.1:8080/api/current"},
      {"WSS://Server1/api/current", "wss://Server1/api/current"},
      {"wss://[2001:db8::5]:8443/api/current", "wss://[2001:db8::5]:8443/api/current"},
      {"wss://server1/a b", "wss://server1/a%20b"},
      {"wss://server1/a%20b?x=1#frag", "wss://server1/a%20b?x=1#frag"},
      {"wss://user:pw@server1/api", "wss://user:pw@server1/api"},
      {"wss://server1", "wss://server1"},
      // Texts with "://" that do not parse are taken as host names.
      {"wss://server1:port/api", "wss://wss://server1:port/api/api/current"},
      {"://server1", "wss://://server1/api/current"},
      {"wss://ser ver/api", "wss://wss://ser ver/api/api/current"},
      {"wss://server1/%zz", "wss://wss://server1/%zz/api/current"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetApiUrlFromHostName(c.in), c.want) << c.in;
}

// The IPv6 brackets are dropped, so "[2001:db8::5]:8443" comes back as "2001:db8::5:8443". An
// empty port after the colon is dropped, and so is user info. Text that is not a URL, or whose
// port is not numeric, is returned unchanged.
TEST(GetHostNameFromApiUrl, Cases) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"wss://server1/api/current", "server1"},
      {"wss://server1:444/api/current", "server1:444"},
      {"wss://[2001:db8::5]:8443/api/current", "2001:db8::5:8443"},
      {"wss://[2001:db8::5]/api/current", "2001:db8::5"},
      {"wss://server1:/api/current", "server1"},
      {"wss://user@server1:9/x", "server1:9"},
      {"server1", "server1"},
      {"server1:8443", "server1:8443"},
      {"wss://server1:bad/api", "wss://server1:bad/api"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetHostNameFromApiUrl(c.in), c.want) << c.in;
}

// Dotted IPv4 text is kept, with or without a port. Names that fail to resolve, the empty string,
// malformed dotted text and IPv6 literals all come back as given.
TEST(ResolvedIpv4OrVerbatim, Cases) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"10.0.0.5:3260", "10.0.0.5:3260"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"qx-no-such-host.invalid", "qx-no-such-host.invalid"},
      {"", ""},
      {"1..2.3", "1..2.3"},  // not dotted: looked up, does not resolve
      {"::1", "::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvedIpv4OrVerbatim(c.in), c.want) << c.in;
  // The answer for localhost depends on the machine's resolver, so the test accepts either the
  // IPv4 or the IPv6 loopback text.
  std::string local = ResolvedIpv4OrVerbatim("localhost");
  EXPECT_TRUE(local == "127.0.0.1" || local == "::1") << local;
}

}  // namespace
}  // namespace qx
