/*
 * Tests for the configuration file: finding credentials in it, loading it, saving it, and locking
 * it. Each test gets a fresh temporary home from TempHome, and the default path resolves below it
 * (the first test checks this), so no config file exists at the start. The helpers write a file
 * together with its parent directories, read a file back whole, and report its permission bits.
 */
#include "cli/config_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/temp_home.h"
#include "util/json.h"

namespace qx::cli {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// A temporary HOME for one test, restored afterwards.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override { defaultPath = home + "/.quarrix_ctl/config.json"; }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Masks the mode to the permission, setuid, setgid and sticky bits so it compares directly with
  // values like 0600. A failed stat leaves the zeroed struct, which gives 0.
  static mode_t modeOf(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
  }

  // Members are initialized in declaration order, so tempHome exists before home asks it for its
  // path.
  qx::testing::TempHome tempHome{"qx-config"};
  const std::string home = tempHome.Path();
  std::string defaultPath;
};

// With HOME empty, the home comes from the password entry of the current user and not from the
// working directory.
TEST_F(ConfigFileTest, DefaultPathAndHomeFallback) {
  EXPECT_EQ(getDefaultConfigPath(), home + "/.quarrix_ctl/config.json");
  setenv("HOME", "", 1);
  EXPECT_EQ(HomeDirectory(), getpwuid(getuid())->pw_dir);
  EXPECT_NE(HomeDirectory(), fs::current_path().string());
}

// The table shows the selection rules. With nothing given, the entry whose name sorts first is
// chosen: "a", although "b" is written first. A name wins over host and key. A host matches the
// whole URL or just its hostname, with an optional port: server1 alone matches the entry on the
// default port and not the one on 444, and for the IPv6 entry the path is ignored. When a host
// matches, a key that belongs to a different entry is ignored. A key alone finds the entry that
// holds it.
TEST_F(ConfigFileTest, Lookup) {
  const std::string hosts = R"({"hosts":{
      "b":{"url":"wss://server1/api/current","api_key":"kb"},
      "a":{"url":"server2","api_key":"ka","debug":true},
      "c":{"url":"wss://server1:444/api/current","api_key":"kc"},
      "v6":{"url":"wss://[2001:db8::5]:8443/api/current","api_key":"k6"},
      "blank":{"url":"x","api_key":""},
      "numurl":{"url":5,"api_key":"kn"},
      "flat":"not an object"},
    "other":1})";
  struct Case {
    std::string name, host, key;
    std::string wantUrl, wantKey, wantError;
  } cases[] = {
      {"", "", "", "server2", "ka", ""},
      {"c", "server2", "kb", "wss://server1:444/api/current", "kc", ""},
      {"", "server1", "", "wss://server1/api/current", "kb", ""},
      {"", "wss://server1/api/current", "", "wss://server1/api/current", "kb", ""},
      {"", "server1:444", "", "wss://server1:444/api/current", "kc", ""},
      {"", "wss://[2001:db8::5]:8443/x", "", "wss://[2001:db8::5]:8443/api/current", "k6", ""},
      {"", "server2", "kb", "server2", "ka", ""},
      {"", "", "kc", "wss://server1:444/api/current", "kc", ""},
      {"", "server9", "", "", "", "Could not find any matching hosts in config \"%s\""},
      {"", "", "nokey", "", "", "Could not find any matching hosts in config \"%s\""},
      {"prod", "", "", "", "", "Could not find \"prod\" in config \"%s\""},
      {"flat", "", "", "", "", "\"flat\" in config \"%s\" was not a JSON object"},
      {"blank", "", "", "", "", "\"api_key\" in config \"%s\" was left blank"},
      {"numurl", "", "", "", "", "\"url\" in config \"%s\" was not a string"},
  };
  write(defaultPath, hosts);
  for (const auto& c : cases) {
    // An empty first argument makes the lookup use the default path.
    auto creds = findCredsFromConfig("", c.name, c.host, c.key);
    std::string label = c.name + "|" + c.host + "|" + c.key;
    if (c.wantError.empty()) {
      ASSERT_TRUE(creds) << label << ": " << creds.error().message;
      EXPECT_EQ(creds->url, c.wantUrl) << label;
      EXPECT_EQ(creds->apiKey, c.wantKey) << label;
      // The matched entry is also returned whole, so other members such as debug stay readable by
      // the caller.
      EXPECT_EQ(creds->entry.at("url").as_string(), c.wantUrl) << label;
    } else {
      ASSERT_FALSE(creds) << label;
      std::string want = c.wantError;
      want.replace(want.find("%s"), 2, defaultPath);
      EXPECT_EQ(creds.error().message, want) << label;
    }
  }
}

// Only prefixes are compared because, for unparseable text, the parser's own message follows the
// path. An entry with an empty name never counts as a match.
TEST_F(ConfigFileTest, LookupFileErrors) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    std::string wantPrefix;
  } cases[] = {
      {std::nullopt, "open " + defaultPath + ": no such file or directory"},
      {"[1,2]", "Config was not a JSON object \"" + defaultPath + "\""},
      {"{bad", "\"" + defaultPath + "\": "},
      {R"({"other":{}})", "Could not find \"hosts\" in config \"" + defaultPath + "\""},
      {R"({"hosts":[]})", "\"hosts\" in config \"" + defaultPath + "\" was not a JSON object"},
      {R"({"hosts":{"":{"url":"u","api_key":"k"}}})",
       "Could not find any matching hosts in config \"" + defaultPath + "\""},
  };
  for (const auto& c : cases) {
    fs::remove(defaultPath);
    if (c.content) write(defaultPath, *c.content);
    auto creds = findCredsFromConfig("", "", "", "");
    ASSERT_FALSE(creds) << c.wantPrefix;
    EXPECT_EQ(creds.error().message.substr(0, c.wantPrefix.size()), c.wantPrefix);
  }
}

// A given path is the only file read: a name that is missing there fails, and a missing given file
// fails, even though the default file exists.
TEST_F(ConfigFileTest, GivenFileIsReadAndNeverReplacedByTheDefault) {
  std::string given = home + "/given.json";
  write(given, R"({"hosts":{"g":{"url":"given","api_key":"kg"}}})");
  write(defaultPath, R"({"hosts":{"d":{"url":"default","api_key":"kd"}}})");
  EXPECT_EQ(findCredsFromConfig(given, "", "", "")->url, "given");
  EXPECT_EQ(findCredsFromConfig(given, "x", "", "").error().message,
            "Could not find \"x\" in config \"" + given + "\"");

  // A missing given file fails, naming it, although the default file exists.
  EXPECT_EQ(findCredsFromConfig(home + "/missing.json", "", "", "").error().message,
            "open " + home + "/missing.json: no such file or directory");
}

// A missing file or a null document loads as an empty hosts object. A hosts member that is not an
// object is replaced by an empty one, while other members are kept. A top-level value that is not
// an object fails.
TEST_F(ConfigFileTest, LoadConfig) {
  struct Case {
    std::optional<std::string> content;
    std::string want;  // written form, or the error
    bool fails = false;
  } cases[] = {
      {std::nullopt, R"({"hosts":{}})"},
      {"null", R"({"hosts":{}})"},
      {R"({"hosts":"text","keep":[1]})", R"({"hosts":{},"keep":[1]})"},
      {R"({"hosts":{"a":{"url":"u"}}})", R"({"hosts":{"a":{"url":"u"}}})"},
      {"[1]", "Failed to parse config file " + defaultPath + ": the top level is not a JSON object", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(home + "/.quarrix_ctl");
    if (c.content) write(defaultPath, *c.content);
    auto config = loadConfig(defaultPath);
    if (c.fails) {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().message, c.want);
    } else {
      ASSERT_TRUE(config) << config.error().message;
      EXPECT_EQ(*EncodeJson(*config), c.want);
    }
    // The directory is recreated in every case, including the failing one, because the loop
    // removes it before each load.
    EXPECT_TRUE(fs::is_directory(home + "/.quarrix_ctl"));
  }
}

// loadConfig creates all missing parent directories with mode 0700. A directory standing at the
// file's path is reported as a read failure, and a regular file standing where a parent directory
// should be is reported as a failure to create that directory.
TEST_F(ConfigFileTest, LoadConfigCreatesDirectoriesAndReportsReadFailures) {
  std::string nested = home + "/a/b/config.json";
  ASSERT_TRUE(loadConfig(nested));
  // Created directories are the owner's alone: the file holds API keys.
  EXPECT_EQ(modeOf(home + "/a"), 0700u);
  EXPECT_EQ(modeOf(home + "/a/b"), 0700u);

  // A file that exists but cannot be read is not an empty configuration.
  fs::create_directories(defaultPath);
  auto config = loadConfig(defaultPath);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message,
            "Failed to read config file " + defaultPath + ": read " + defaultPath + ": is a directory");

  std::string blocked = home + "/file/config.json";
  write(home + "/file", "x");
  auto noDir = loadConfig(blocked);
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().message.rfind("Failed to create config directory " + home + "/file: ", 0), 0u);
}

TEST_F(ConfigFileTest, SaveConfigWritesIndentedFormWithModes) {
  ASSERT_TRUE(loadConfig(defaultPath));
  json::object config{{"hosts", json::object{{"a", json::object{{"url", "<u&>"}, {"debug", true}}}}}};
  ASSERT_TRUE(saveConfig(defaultPath, config));
  EXPECT_EQ(read(defaultPath),
            "{\n  \"hosts\": {\n    \"a\": {\n      \"debug\": true,\n      \"url\": \"\\u003cu\\u0026\\u003e\"\n    "
            "}\n  }\n}");
  EXPECT_EQ(modeOf(defaultPath), 0600u);

  // Every save leaves the file 0600; a wider mode is reported once.
  auto narrowed = [&](const std::string& mode) {
    return "Warning: " + defaultPath + " had mode " + mode + "; it holds API keys, so it now has mode 0600\n";
  };
  // Only bits outside 0600 trigger the warning. 0400 has none of them, so it is narrowed to 0600
  // silently, while 0700 warns because of the owner execute bit.
  const std::pair<mode_t, std::string> cases[] = {
      {0640, narrowed("0640")}, {0644, narrowed("0644")}, {0700, narrowed("0700")}, {0600, ""}, {0400, ""},
  };
  for (const auto& [mode, warning] : cases) {
    chmod(defaultPath.c_str(), mode);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(saveConfig(defaultPath, json::object{{"hosts", json::object{}}}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning) << std::oct << mode;
    EXPECT_EQ(modeOf(defaultPath), 0600u) << std::oct << mode;
  }
  // Nothing but the file is left in its directory.
  int entries = 0;
  // Exactly one entry means no temporary or backup file is left beside the config after all these
  // saves.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home + "/.quarrix_ctl")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(ConfigFileTest, SaveConfigReplacesTheFileWhole) {
  write(defaultPath, R"({"hosts":{"old":{}}})");
  // A reader that opened the old file keeps reading the complete old text.
  std::ifstream reader(defaultPath);
  // The open reader still sees the old text, so the save cannot truncate and rewrite the existing
  // file; a new file has to take its place.
  ASSERT_TRUE(saveConfig(defaultPath, json::object{{"hosts", json::object{}}, {"n", 1}}));
  std::stringstream old;
  old << reader.rdbuf();
  EXPECT_EQ(old.str(), R"({"hosts":{"old":{}}})");
  EXPECT_EQ(read(defaultPath), "{\n  \"hosts\": {},\n  \"n\": 1\n}");
}

TEST_F(ConfigFileTest, SaveConfigWritesThroughSymlinks) {
  std::string real = home + "/real/config.json";
  write(real, "{}");
  chmod(real.c_str(), 0604);
  fs::create_directories(home + "/.quarrix_ctl");
  // The link is relative and points to the file in home/real, so the save has to follow it.
  fs::create_symlink("../real/config.json", defaultPath);
  ASSERT_TRUE(saveConfig(defaultPath, json::object{{"hosts", json::object{}}}));
  EXPECT_TRUE(fs::is_symlink(defaultPath));
  EXPECT_EQ(read(real), "{\n  \"hosts\": {}\n}");
  // The target keeps being the file written, and its mode is narrowed from 0604 to 0600.
  EXPECT_EQ(modeOf(real), 0600u);
}

// Unlike loadConfig, saveConfig creates no missing directory. A NaN, which JSON cannot hold, fails
// with a serialization error.
TEST_F(ConfigFileTest, SaveConfigFailure) {
  std::string path = home + "/absent/config.json";
  auto saved = saveConfig(path, json::object{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message.rfind("Failed to write config to " + path + ": ", 0), 0u);
  auto nan = saveConfig(defaultPath, json::object{{"x", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message.rfind("Failed to serialize config: ", 0), 0u);
}

TEST_F(ConfigFileTest, LockExcludesOtherHolders) {
  std::string lockPath = defaultPath + ".lock";
  // Opens the lock file separately and tries a non-blocking exclusive flock. flock locks belong to
  // the open file description, so this conflicts with a lock held elsewhere in the same process.
  auto tryLock = [&] {
    int fd = open(lockPath.c_str(), O_RDWR);
    bool taken = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
    return taken;
  };
  {
    auto lock = ConfigLock::Acquire(defaultPath);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_EQ(modeOf(lockPath), 0600u);
    EXPECT_FALSE(tryLock());
    // Moving the lock keeps it held; it is released only when the moved-to object is destroyed at
    // the closing brace.
    ConfigLock moved = std::move(*lock);
    EXPECT_FALSE(tryLock());
  }
  EXPECT_TRUE(tryLock());
}

}  // namespace
}  // namespace qx::cli
