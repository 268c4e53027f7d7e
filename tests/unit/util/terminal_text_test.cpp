#include "util/terminal_text.h"

#include <string>

#include <gtest/gtest.h>

namespace qx {
namespace {

// An accented letter, the euro sign, an emoji and a no-break space.
const std::string kLetters = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0";

TEST(EscapeControlCharacters, ShowsControlCharactersAndLeavesTextAlone) {
  struct Case {
    std::string what, text, text_form, json_form;
  };
  const Case cases[] = {
      {"plain text", "tank/a b-c_d", "tank/a b-c_d", "tank/a b-c_d"},
      {"line feed and tab", "a\tb\nc", "a\tb\nc", "a\tb\nc"},
      {"title and colour sequences", "\x1b]0;owned\x07\x1b[31mred", "\\x1b]0;owned\\x07\\x1b[31mred",
       "\\u001b]0;owned\\u0007\\u001b[31mred"},
      {"carriage return, backspace, NUL", std::string("a\rb\bc\0d", 7), "a\\x0db\\x08c\\x00d",
       "a\\u000db\\u0008c\\u0000d"},
      {"DEL", "a\x7f", "a\\x7f", "a\\u007f"},
      {"C1 control in UTF-8 (CSI)",
       "a\xc2\x9b"
       "31m",
       "a\\u009b31m", "a\\u009b31m"},
      {"first and last C1", "\xc2\x80\xc2\x9f", "\\u0080\\u009f", "\\u0080\\u009f"},
      {"stray C1 byte",
       "a\x9b"
       "31m",
       "a\\x9b31m", "a\\u009b31m"},
      {"overlong form of a C1 character", "\xe0\x82\x9b", "\xe0\\x82\\x9b", "\xe0\\u0082\\u009b"},
      {"non-ASCII letters stay", kLetters, kLetters, kLetters},
      {"invalid bytes above the C1 range stay", "\xe9t\xe9", "\xe9t\xe9", "\xe9t\xe9"},
      {"a truncated sequence before ESC", "\xe2\x1b[2J", "\xe2\\x1b[2J", "\xe2\\u001b[2J"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControlCharacters(c.text), c.text_form) << c.what;
    EXPECT_EQ(EscapeControlCharacters(c.text, EscapeForm::Json), c.json_form) << c.what;
  }
}

// All 256 single bytes are followed by the 32 sequences 0xc2 0x80 to 0xc2 0x9f, so both ways of
// writing a C1 control are present.
TEST(EscapeControlCharacters, LeavesNothingATerminalActsOn) {
  std::string every;
  for (int byte = 0; byte < 256; ++byte) every.push_back(static_cast<char>(byte));
  for (int second = 0x80; second <= 0x9f; ++second) every += std::string("\xc2") + static_cast<char>(second);
  std::string shown = EscapeControlCharacters(every);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    auto byte = static_cast<unsigned char>(shown[i]);
    // Line feed and tab are the only control bytes allowed through; DEL must be escaped like the
    // rest.
    EXPECT_FALSE((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) << i;
    // No C1 character, written as UTF-8 or as a byte of its own, is left.
    if (byte == 0xc2 && i + 1 < shown.size()) {
      // An 0xc2 followed by 0x80 to 0x9f would be a UTF-8 C1 character, so whatever follows a
      // surviving 0xc2 must lie above 0x9f.
      EXPECT_GT(static_cast<unsigned char>(shown[i + 1]), 0x9f) << i;
    }
  }
  // The raw single-byte CSI must be gone from the whole output, not only from the positions after
  // 0xc2.
  EXPECT_EQ(shown.find('\x9b'), std::string::npos);
}

}  // namespace
}  // namespace qx
