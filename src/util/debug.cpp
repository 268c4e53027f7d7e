/*
 * Keeps one process-wide debug switch and prints JSON values only while it is on.
 */
#include "util/debug.h"

#include <atomic>
#include <cstdio>
#include <string>

#include <boost/json.hpp>

#include "util/json.h"
#include "util/strings.h"

namespace qx {
namespace {

// Relaxed atomic access lets any thread flip or read the switch; it orders no other memory.
std::atomic<bool> debugOn{false};

}  // namespace

bool DebugEnabled() { return debugOn.load(std::memory_order_relaxed); }

void SetDebug(bool on) { debugOn.store(on, std::memory_order_relaxed); }

void DebugJson(const boost::json::value& value) {
  if (!DebugEnabled()) return;
  auto text = EncodeJson(value);
  PrintLine(text ? *text : TextForm(value) + " (" + text.error().message + ")");
}

void DebugString(const boost::json::value& value) {
  if (!DebugEnabled()) return;
  PrintLine(TextForm(value));
}

}  // namespace qx
