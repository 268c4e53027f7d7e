#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace qx {

// Prints the prompt on standard output, without a line break, and flushes it.
void PrintPrompt(std::string_view prompt);

// One line of standard input without its line ending. At the end of input
// (or on a read failure) the error says so; a last line without a line break
// still counts as a line.
Result<std::string> ReadInputLine();

// One line of standard input read without echo when standard input is a
// terminal (echo comes back afterwards, also when the process is interrupted
// or terminated meanwhile); the plain standard input line otherwise.
Result<std::string> ReadSecretLine();

// A secret given on standard input: on a terminal the prompt is written on
// standard error and the line is read without echo; from a pipe or a file
// the next line is read without a prompt.
Result<std::string> ReadSecretInput(std::string_view prompt);

}  // namespace qx
