/*
 * Tests ResolveConnection, which turns the global options into connection settings and reads a
 * JSON config file under a temporary home unless both host and key are given. Each case clears the
 * config directory, writes the case's file if it has one, and resolves a copy of the given
 * options. It then compares either the returned settings or the error message, with %s replaced by
 * the default config path. Socket paths starting with %h are expected under the temporary home.
 * The options passed in are updated too, so later readers see the resolved host and debug flag.
 */
#include "cli/wrappers.h"
#include "../support/temp_home.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

namespace qx::cli {
namespace {

namespace fs = std::filesystem;

// Fixture giving each test its own temporary home; writeConfig places the file at the default path
// that ResolveConnection's error messages name.
class ResolveConnectionTest : public ::testing::Test {
 protected:
  void writeConfig(const std::string& text) {
    fs::create_directories(home + "/.quarrix_ctl");
    std::ofstream(home + "/.quarrix_ctl/config.json") << text;
  }

  // Declared before home so it is built first: members initialize in declaration order, and home
  // copies its path.
  qx::testing::TempHome tempHome{"qx-resolve"};
  const std::string home = tempHome.Path();
};

// An entry's url and api_key replace the given host and key, and a config name picks its entry
// even over a given key. A JSON bool or the text "TRUE" turns debug or allow_insecure on, while
// any other text or a number reads as false. A daemon_socket that is not text falls back to the
// default socket under home.
TEST_F(ResolveConnectionTest, Cases) {
  struct Case {
    std::string name;
    std::optional<std::string> config;
    GlobalOptions given;
    ConnectionSettings want;
    std::string wantError;  // with %s for the default config path
  } cases[] = {
      {"host and key given: the file is not read",
       "not json",
       {.debug = true, .daemonSocket = "/run/x.sock", .host = "h", .apiKey = "k"},
       {"h", "k", "/run/x.sock", true, false},
       ""},
      {"only host given, no file", std::nullopt, {.host = "server1"}, {}, "open %s: no such file or directory"},
      {"entry by host replaces host and key",
       R"({"hosts":{"a":{"url":"wss://server1/api/current","api_key":"ka"}}})",
       {.host = "server1"},
       {"wss://server1/api/current", "ka", "%h/qrxdaemon.sock", false, false},
       ""},
      {"debug false in the entry wins over --debug",
       R"({"hosts":{"a":{"url":"u","api_key":"k","debug":false,"allow_insecure":"TRUE"}}})",
       {.debug = true},
       {"u", "k", "%h/qrxdaemon.sock", false, true},
       ""},
      {"debug TRUE as text turns it on",
       R"({"hosts":{"a":{"url":"u","api_key":"k","debug":"TRUE"}}})",
       {},
       {"u", "k", "%h/qrxdaemon.sock", true, false},
       ""},
      {"other debug texts and numbers are false",
       R"({"hosts":{"a":{"url":"u","api_key":"k","debug":1}}})",
       {.debug = true},
       {"u", "k", "%h/qrxdaemon.sock", false, false},
       ""},
      {"daemon socket from the entry",
       R"({"hosts":{"a":{"url":"u","api_key":"k","daemon_socket":"/s/d.sock"}}})",
       {.daemonSocket = "/given.sock"},
       {"u", "k", "/s/d.sock", false, false},
       ""},
      {"a daemon socket that is not text empties the option",
       R"({"hosts":{"a":{"url":"u","api_key":"k","daemon_socket":5}}})",
       {.daemonSocket = "/given.sock"},
       {"u", "k", "%h/qrxdaemon.sock", false, false},
       ""},
      {"absent keys keep the options",
       R"({"hosts":{"a":{"url":"u","api_key":"k"}}})",
       {.debug = true, .allowInsecure = true, .daemonSocket = "/given.sock", .apiKey = "k"},
       {"u", "k", "/given.sock", true, true},
       ""},
      {"a config name ignores the given key",
       R"({"hosts":{"a":{"url":"u","api_key":"ka"},"b":{"url":"v","api_key":"kb"}}})",
       {.config = "b", .apiKey = "ka"},
       {"v", "kb", "%h/qrxdaemon.sock", false, false},
       ""},
  };
  std::string defaultPath = home + "/.quarrix_ctl/config.json";
  for (const auto& c : cases) {
    // Removing the whole directory lets a case without a file see none, not the previous case's.
    fs::remove_all(home + "/.quarrix_ctl");
    if (c.config) writeConfig(*c.config);
    // A copy, since ResolveConnection writes the resolved values back into the options it gets.
    GlobalOptions options = c.given;
    auto settings = ResolveConnection(options);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(settings) << c.name;
      std::string want = c.wantError;
      // Only the first %s is replaced, and every error row has exactly one.
      want.replace(want.find("%s"), 2, defaultPath);
      EXPECT_EQ(settings.error().message, want) << c.name;
      continue;
    }
    ASSERT_TRUE(settings) << c.name << ": " << settings.error().message;
    std::string wantSocket = c.want.socketPath;
    // %h marks a socket path under the temporary home, which is known only at run time.
    if (wantSocket.starts_with("%h")) wantSocket.replace(0, 2, home);
    EXPECT_EQ(settings->host, c.want.host) << c.name;
    EXPECT_EQ(settings->apiKey, c.want.apiKey) << c.name;
    EXPECT_EQ(settings->socketPath, wantSocket) << c.name;
    EXPECT_EQ(settings->debug, c.want.debug) << c.name;
    EXPECT_EQ(settings->allowInsecure, c.want.allowInsecure) << c.name;
    // Later readers of the global options see the resolved values.
    EXPECT_EQ(options.host, c.want.host) << c.name;
    EXPECT_EQ(options.debug, c.want.debug) << c.name;
  }
}

}  // namespace
}  // namespace qx::cli
