#pragma once

// A fresh directory under /tmp set as HOME for one test; the old HOME comes
// back and the directory is removed when it goes out of scope.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qx::testing {

class TempHome {
 public:
  explicit TempHome(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    path_ = mkdtemp(pattern.data());
    if (const char* old = std::getenv("HOME")) oldHome_ = old;
    setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (oldHome_) setenv("HOME", oldHome_->c_str(), 1);
    std::filesystem::remove_all(path_);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> oldHome_;
};

}  // namespace qx::testing
