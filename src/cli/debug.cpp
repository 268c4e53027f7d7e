/*
 * Prints JSON values to standard output only while the process-wide debug switch is on; each call
 * writes one whole line with a single fwrite.
 */
#include "cli/debug.h"

#include <cstdio>
#include <string>

#include <boost/json.hpp>

#include "cli/globals.h"
#include "util/json.h"

namespace qx {

void DebugJson(const boost::json::value& value) {
  if (!cli::Globals().debug) return;
  auto text = EncodeJson(value);
  // An encoding failure still prints a line: the text form, with the error message in parentheses.
  std::string line = text ? *text : TextForm(value) + " (" + text.error().message + ")";
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void DebugString(const boost::json::value& value) {
  if (!cli::Globals().debug) return;
  std::string line = TextForm(value) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace qx
