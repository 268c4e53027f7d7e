#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qx {

// Decides whether a watch may end: called once with an empty name and both
// flags false before any event is read (to check the present state), then
// for each event with the entry's name and whether it was created or
// deleted. Returns true to end the wait.
using FileWaitTest = std::function<bool(std::string_view name, bool created, bool deleted)>;

// Watches a directory with inotify until the test returns true or the watch
// fails. Has no time limit of its own: callers that need one wait on another
// thread and give up on their own.
Result<void> WaitForCreatedDeletedFiles(const std::string& directory, const FileWaitTest& test);

}  // namespace qx
