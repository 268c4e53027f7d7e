#pragma once

// Text shown on a terminal: control characters that came from a server (or
// any other outside source) are written in a visible escaped form there, so
// that they cannot retitle, recolour or otherwise drive the user's terminal.
// Output that goes to a pipe or a file stays byte for byte as it is.

#include <string>
#include <string_view>

namespace qx {

// How escaped characters are written.
enum class EscapeForm {
  // \x1b for C0 characters, DEL and stray bytes 0x80-0x9F; \u009b for C1
  // characters written as UTF-8.
  Text,
  // For JSON text, whose C0 characters are escaped already: DEL and C1
  // characters as \u007f and \u0080-\u009f, the same JSON value.
  Json,
};

// The text with every control character escaped: C0 characters other than
// line feed and tab, ESC among them, DEL, C1 characters (U+0080-U+009F) and
// bytes 0x80-0x9F that are not part of a well-formed UTF-8 sequence. Other
// text, valid UTF-8 or not, stays as it is.
std::string EscapeControlCharacters(std::string_view text, EscapeForm form = EscapeForm::Text);

// Whether standard output (standard error) is a terminal; asked once per
// stream for the life of the process.
bool StdoutIsTerminal();
bool StderrIsTerminal();

// The text as it goes to standard output (standard error): escaped when the
// stream is a terminal, unchanged otherwise.
std::string ForStdout(std::string_view text, EscapeForm form = EscapeForm::Text);
std::string ForStderr(std::string_view text);

// Writes "Warning: ", the text and a line feed on standard error, escaped
// when standard error is a terminal.
void PrintWarning(std::string_view text);

}  // namespace qx
