/*
 * Escapes terminal control bytes in text, and decides for each stream whether to escape at all.
 * EscapeControlCharacters walks the text once and uses Utf8SequenceLength to tell well-formed
 * UTF-8 sequences from stray bytes. ForStdout, ForStderr and PrintWarning call it only when the
 * cached isatty answer says the stream is a terminal.
 */
#include "util/terminal_text.h"

#include <unistd.h>

#include <cstdio>

#include "util/strings.h"

namespace qx {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, std::string_view prefix, unsigned char byte) {
  out.append(prefix);
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

bool isEscapedC0(unsigned char byte) { return (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F; }

// Whether any byte of the text may need escaping; most texts have none.
bool mayNeedEscaping(std::string_view text) {
  for (unsigned char byte : text) {
    if (isEscapedC0(byte) || byte >= 0x80) return true;
  }
  return false;
}

}  // namespace

std::string EscapeControlCharacters(std::string_view text, EscapeForm form) {
  // Fast path: a text of only printable ASCII, line feeds and tabs comes back as a plain copy,
  // with no second pass.
  if (!mayNeedEscaping(text)) return std::string(text);
  const std::string_view bytePrefix = form == EscapeForm::Json ? "\\u00" : "\\x";
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (isEscapedC0(byte)) {
        appendHexByte(out, bytePrefix, byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    // Here the byte is 0x80 or above, so a nonzero length is at least 2 and text[i + 1] below lies
    // inside the text.
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      // A stray byte: in the C1 range a terminal reading 8-bit controls
      // would act on it.
      if (byte <= 0x9F) {
        appendHexByte(out, bytePrefix, byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (length == 2 && byte == 0xC2 && second <= 0x9F) {
      appendHexByte(out, "\\u00", second);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

bool StdoutIsTerminal() {
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

bool StderrIsTerminal() {
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

std::string ForStdout(std::string_view text, EscapeForm form) {
  return StdoutIsTerminal() ? EscapeControlCharacters(text, form) : std::string(text);
}

std::string ForStderr(std::string_view text) {
  return StderrIsTerminal() ? EscapeControlCharacters(text) : std::string(text);
}

void PrintWarning(std::string_view text) {
  // Standard output is flushed first, so output already buffered for it appears before the warning
  // when both streams share a terminal.
  std::string line = ForStderr("Warning: " + std::string(text)) + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qx
