#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "util/error.h"
#include "util/files.h"

namespace qx::cli {

// The connection chosen from the configuration file.
struct ConfigCreds {
  std::string url;
  std::string apiKey;
  boost::json::object entry;
};

// Looks a connection up in the configuration file (the default file when
// configFile is empty): by name, else by host, else by API key, else the
// smallest non-empty name.
Result<ConfigCreds> findCredsFromConfig(std::string_view configFile, std::string_view configName, std::string_view host,
                                        std::string_view apiKey);

// <home>/.quarrix_ctl/config.json.
std::string getDefaultConfigPath();

// The mode of the directories the configuration's editors create.
inline constexpr mode_t kConfigDirectoryMode = 0700;

// The whole file for editing, with a "hosts" object guaranteed; a missing
// file gives an empty configuration. Creates the file's directory.
Result<boost::json::object> loadConfig(const std::string& path);

// Replaces the file with the configuration in its indented written form:
// a temporary file beside the target is written, flushed to disk and renamed
// over it (onto a symlink's target). The file gets mode 0600, since it holds
// API keys; a warning on standard error says so when an existing file's mode
// was wider. Temporary files left by killed saves are removed; the caller
// holds the ConfigLock.
Result<void> saveConfig(const std::string& path, const boost::json::object& config);

// The object under key; the messages name the key and the file's path.
Result<boost::json::object> getMapFromMapAny(const boost::json::object& map, std::string_view key,
                                             std::string_view path);

// The non-empty string under key; the messages name the key and the path.
Result<std::string> getNonEmptyStringFromMapAny(const boost::json::object& map, std::string_view key,
                                                std::string_view path);

// HOME when non-empty, else the account's home from the password database;
// without either the command ends with an error.
std::string HomeDirectory();

// An exclusive lock on the lock file beside a configuration file, held for
// the life of the value. Editors hold it while they re-read, change and save
// the file, never across a prompt or a server check.
class ConfigLock {
 public:
  // Blocks until the lock on "<config path>.lock" is taken (creating the
  // directory and the lock file when needed).
  static Result<ConfigLock> Acquire(const std::string& configPath);

 private:
  explicit ConfigLock(FileLock lock) : lock(std::move(lock)) {}
  FileLock lock;
};

}  // namespace qx::cli
