#include "cli/config_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/server_address.h"
#include "util/terminal_text.h"

namespace qx::cli {

namespace {

namespace json = boost::json;

// The file holds API keys: only its owner may read it.
constexpr mode_t kConfigFileMode = 0600;
constexpr int kMaxSymlinkHops = 40;
// The end of a temporary file's name, replaced by mkostemp.
constexpr std::string_view kTemporarySuffix = "XXXXXX";

// The file a path finally names, following symlinks (also dangling ones).
Result<std::string> resolveSymlinks(std::string path) {
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::vector<char> target(PATH_MAX + 1);
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
    if (n < 0) return Fail(PathErrorText("readlink", path, errno));
    std::string next(target.data(), static_cast<std::size_t>(n));
    path = next.starts_with('/') ? next : DirectoryOf(path) + "/" + next;
  }
  return Fail(PathErrorText("open", path, ELOOP));
}

// Removes the temporary files that earlier saves of target left behind when
// they were killed before the rename: each holds a copy of the keys. Only
// regular files of this user whose names have the exact temporary form are
// touched; callers hold the configuration lock, so no save is under way.
void removeStaleTemporaries(const std::string& directory, std::string_view prefix) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTemporarySuffix.size()) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
  }
}

// Writes content to a temporary file beside target and renames it over the
// target; the file gets mode, and owner when one is given.
Result<void> replaceFile(const std::string& target, std::string_view content, mode_t mode,
                         std::optional<std::pair<uid_t, gid_t>> owner) {
  std::string directory = DirectoryOf(target);
  std::string base = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
  const std::string prefix = "." + base + ".tmp-";
  removeStaleTemporaries(directory, prefix);
  // Created with mode 0600: no one else can read it before its mode is set.
  std::string temporary = directory + "/" + prefix + std::string(kTemporarySuffix);
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PathErrorText("open", temporary, errno));
  UniqueFd file(fd);
  auto failed = [&](std::string_view operation, int error) {
    ::unlink(temporary.c_str());
    return Fail(PathErrorText(operation, temporary, error));
  };
  if (::fchmod(file.Get(), mode) != 0) return failed("chmod", errno);
  if (owner) {
    // Best effort: only a privileged editor can give the file back to its owner.
    [[maybe_unused]] int ignored = ::fchown(file.Get(), owner->first, owner->second);
  }
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(file.Get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write", errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(file.Get()) != 0) return failed("sync", errno);
  if (file.Close() != 0) return failed("close", errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return Fail("rename " + temporary + " " + target + ": " + ErrnoText(error));
  }
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) ::fsync(dir.Get());
  return {};
}

}  // namespace

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // Never the working directory: anyone may have left a configuration or
  // a lock there.
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return found->pw_dir;
  }
  LogFatal(
      fmt::format("HOME is not set and user {} has no home directory in the password database: set HOME", ::getuid()));
}

std::string getDefaultConfigPath() { return HomeDirectory() + "/.quarrix_ctl/config.json"; }

Result<json::object> getMapFromMapAny(const json::object& map, std::string_view key, std::string_view path) {
  auto* value = map.if_contains(key);
  if (!value) return Fail(fmt::format("Could not find \"{}\" in config \"{}\"", key, path));
  if (!value->is_object()) {
    return Fail(fmt::format("\"{}\" in config \"{}\" was not a JSON object", key, path));
  }
  return value->get_object();
}

Result<std::string> getNonEmptyStringFromMapAny(const json::object& map, std::string_view key, std::string_view path) {
  auto* value = map.if_contains(key);
  if (!value) return Fail(fmt::format("Could not find \"{}\" in config \"{}\"", key, path));
  if (!value->is_string()) {
    return Fail(fmt::format("\"{}\" in config \"{}\" was not a string", key, path));
  }
  if (value->get_string().empty()) {
    return Fail(fmt::format("\"{}\" in config \"{}\" was left blank", key, path));
  }
  return std::string(value->get_string());
}

Result<ConfigCreds> findCredsFromConfig(std::string_view configFile, std::string_view configName, std::string_view host,
                                        std::string_view apiKey) {
  std::string path = configFile.empty() ? getDefaultConfigPath() : std::string(configFile);
  // A file named on the command line that cannot be read is an error: the
  // default file may name another server.
  auto content = TRY(ReadWholeFile(path));

  auto parsed = ParseJson(content);
  if (!parsed) return Fail(fmt::format("\"{}\": {}", path, parsed.error().message));
  if (!parsed->is_object()) return Fail(fmt::format("Config was not a JSON object \"{}\"", path));
  auto hosts = TRY(getMapFromMapAny(parsed->get_object(), "hosts", path));

  // The smallest name whose entry passes the test (names are searched in
  // byte order so that the choice does not depend on the file's order).
  auto smallestName = [&](auto matches) -> std::optional<std::string> {
    std::optional<std::string> chosen;
    for (const auto& [name, entry] : hosts) {
      if (!matches(name, entry)) continue;
      if (!chosen || std::string_view(name) < *chosen) chosen = std::string(name);
    }
    return chosen;
  };
  std::optional<std::string> name;
  if (!configName.empty()) {
    name = std::string(configName);
  } else if (!host.empty()) {
    std::string wanted = GetHostNameFromApiUrl(host);
    name = smallestName([&](std::string_view, const json::value& entry) {
      if (!entry.is_object()) return false;
      auto* url = entry.get_object().if_contains("url");
      if (!url || !url->is_string() || url->get_string().empty()) return false;
      return GetHostNameFromApiUrl(url->get_string()) == wanted;
    });
  } else if (!apiKey.empty()) {
    name = smallestName([&](std::string_view, const json::value& entry) {
      if (!entry.is_object()) return false;
      auto* key = entry.get_object().if_contains("api_key");
      return key && key->is_string() && key->get_string() == apiKey;
    });
  } else {
    name = smallestName([](std::string_view entryName, const json::value&) { return !entryName.empty(); });
  }
  if (!name) return Fail(fmt::format("Could not find any matching hosts in config \"{}\"", path));

  auto entry = TRY(getMapFromMapAny(hosts, *name, path));
  auto key = TRY(getNonEmptyStringFromMapAny(entry, "api_key", path));
  auto url = TRY(getNonEmptyStringFromMapAny(entry, "url", path));
  return ConfigCreds{std::move(url), std::move(key), std::move(entry)};
}

Result<json::object> loadConfig(const std::string& path) {
  std::string directory = DirectoryOf(path);
  if (auto made = MakeDirectories(directory, kConfigDirectoryMode); !made) {
    return Fail(fmt::format("Failed to create config directory {}: {}", directory, made.error().message));
  }
  json::object config;
  int error = 0;
  auto content = ReadWholeFile(path, &error);
  if (!content && error != ENOENT) {
    return Fail(fmt::format("Failed to read config file {}: {}", path, content.error().message));
  }
  if (content) {
    auto parsed = ParseJson(*content, WholeNumbers::AsText);  // rewritten numbers keep their text
    if (!parsed) return Fail(fmt::format("Failed to parse config file {}: {}", path, parsed.error().message));
    if (parsed->is_object()) {
      config = std::move(parsed->get_object());
    } else if (!parsed->is_null()) {
      return Fail(fmt::format("Failed to parse config file {}: the top level is not a JSON object", path));
    }
  }
  if (auto* hosts = config.if_contains("hosts"); !hosts || !hosts->is_object()) {
    config["hosts"] = json::object();
  }
  return config;
}

Result<void> saveConfig(const std::string& path, const json::object& config) {
  auto text = EncodeJsonIndented(json::value(config));
  if (!text) return Fail("Failed to serialize config: " + text.error().message);
  auto failed = [&](const Error& error) {
    return Fail(fmt::format("Failed to write config to {}: {}", path, error.message));
  };
  auto target = resolveSymlinks(path);
  if (!target) return failed(target.error());
  std::optional<std::pair<uid_t, gid_t>> owner;
  std::optional<mode_t> widerMode;
  struct stat info {};
  if (::stat(target->c_str(), &info) == 0) {
    if ((info.st_mode & 07777 & ~kConfigFileMode) != 0) widerMode = info.st_mode & 07777;
    if (info.st_uid != ::geteuid() || info.st_gid != ::getegid()) owner = {info.st_uid, info.st_gid};
  }
  if (auto replaced = replaceFile(*target, *text, kConfigFileMode, owner); !replaced) return failed(replaced.error());
  if (widerMode) {
    PrintWarning(fmt::format("{} had mode {:04o}; it holds API keys, so it now has mode {:04o}", *target, *widerMode,
                             kConfigFileMode));
  }
  return {};
}

Result<ConfigLock> ConfigLock::Acquire(const std::string& configPath) {
  auto failed = [&](const std::string& text) {
    return Fail(fmt::format("Failed to lock config file {}: {}", configPath, text));
  };
  auto target = resolveSymlinks(configPath);
  if (!target) return failed(target.error().message);
  std::string lockPath = *target + ".lock";
  if (auto made = MakeDirectories(DirectoryOf(lockPath), kConfigDirectoryMode); !made) {
    return failed(made.error().message);
  }
  auto lock = FileLock::Acquire(lockPath);
  if (!lock) return failed(lock.error().message);
  return ConfigLock(std::move(*lock));
}

}  // namespace qx::cli
