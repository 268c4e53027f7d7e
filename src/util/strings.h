#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qx {

// A double-quoted text with ", \ and control characters escaped (the form
// messages use to show a value the user typed).
std::string Quote(std::string_view text);

// Splits at every separator; an empty text gives one empty part.
std::vector<std::string> Split(std::string_view text, std::string_view separator);

// Joins the parts with the separator between them.
std::string Join(const std::vector<std::string>& parts, std::string_view separator);

// ASCII upper and lower case.
std::string ToUpper(std::string_view text);
std::string ToLower(std::string_view text);

// Whether the texts are equal when ASCII letter case is ignored.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// Replaces every occurrence of from with to.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// Removes leading and trailing white space.
std::string TrimSpace(std::string_view text);

// The length of the well-formed UTF-8 sequence that starts at the byte at
// (1 for ASCII), or 0 when none starts there.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at);

// Whether the text is well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// Whether the text holds an ASCII control character (below 0x20, or 0x7F).
bool HasControlCharacter(std::string_view text);

// Writes the text and a line feed to standard output in one write (the
// text escaped when standard output is a terminal).
void PrintLine(std::string_view text);

}  // namespace qx
