#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qx::cli {

class Command;

// Adds the commands the parser supplies to the root: help, completion and
// the hidden __complete that the completion scripts call.
void AddParserCommands(Command& root);

// The candidates for the last word of words (the words after the program
// name; the last one is the word being completed, possibly empty).
std::vector<std::string> CompletionCandidates(Command& root, const std::vector<std::string>& words);

// The completion script for a shell ("bash", "zsh" or "fish"); empty for
// another name.
std::string CompletionScript(std::string_view shell, std::string_view program);

}  // namespace qx::cli
