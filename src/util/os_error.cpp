/*
 * Builds error text from errno values through the strerror_r variant that returns a pointer to the
 * text.
 */
#include "util/os_error.h"

#include <cctype>
#include <cstring>

namespace qx {

std::string ErrnoText(int error) {
  char buffer[256];
  std::string text = strerror_r(error, buffer, sizeof buffer);
  // Only the first byte is lowered: "Permission denied" becomes "permission denied".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string PathErrorText(std::string_view operation, std::string_view path, int error) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(error);
  return text;
}

}  // namespace qx
