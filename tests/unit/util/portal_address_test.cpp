#include "util/portal_address.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(IpPortToJsonString, Forms) {
  struct Case {
    std::string portal;
    std::string json;
  } cases[] = {
      {"", ""},
      {R"([{"ip":"::1","port":3260}])", R"([{"ip":"::1","port":3260}])"},
      {R"({"ip":"10.1.1.1"})", R"({"ip":"10.1.1.1"})"},
      {":", R"([{"ip":"10.0.0.5","port":3260}])"},
      {":3261", R"([{"ip":"10.0.0.5","port":3261}])"},
      {"192.168.1.9", R"([{"ip":"192.168.1.9","port":3260}])"},
      {"192.168.1.9:3262", R"([{"ip":"192.168.1.9","port":3262}])"},
      {"192.168.1.9:", R"([{"ip":"192.168.1.9","port":3260}])"},
      {"192.168.1.9:iscsi", R"([{"ip":"192.168.1.9","port":3260}])"},
      {"192.168.1.9:+3263", R"([{"ip":"192.168.1.9","port":3263}])"},
      {"192.168.1.9:32 60", R"([{"ip":"192.168.1.9","port":3260}])"},
      // Only the first colon splits: an unbracketed IPv6 text is no portal.
      {"fe80::1:3260", R"([{"ip":"fe80","port":3260}])"},
      {"no-such-host.invalid:3264", R"([{"ip":"no-such-host.invalid","port":3264}])"},
      // The host is a JSON string: a quote in it stays inside it.
      {R"(a"b:1)", R"([{"ip":"a\"b","port":1}])"},
      // A host that is not UTF-8 is named, not sent.
      {"\xff\xfe:3260", R"(error: The host "\xff\xfe" of "\xff\xfe:3260" is not valid UTF-8)"},
  };
  for (const auto& c : cases) {
    auto text = IpPortToJsonString(c.portal, "10.0.0.5", 3260);
    EXPECT_EQ(text ? *text : "error: " + text.error().message, c.json) << c.portal;
  }
}

}  // namespace
}  // namespace qx
