#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace qx::cli {

// Adds the commands the parser supplies to the root: help, completion and
// the hidden __complete that the completion scripts call.
void AddParserCommands(Command& root);

// What completing one word offers: candidates, and whether the shell should
// offer file names as well.
struct Completion {
  std::vector<Candidate> candidates;
  bool files = false;
};

// The option's allowed values: its own list, else the entry of the nearest
// enum registry from the command upwards that has one for it; null when any
// value goes.
const std::vector<std::string>* AllowedValues(const Command& cmd, const Option& option);

// Completes the last of words (the words after the program name; the last
// one is the word being completed, possibly empty). Options typed before it
// are set on the chosen command, so that completers see them.
Completion Complete(Command& root, const std::vector<std::string>& words);

// The values of Complete's candidates.
std::vector<std::string> CompletionCandidates(Command& root, const std::vector<std::string>& words);

// The text the __complete command prints: one line per candidate (the value,
// then a tab and the description when there is one), then a line with ":"
// followed by "files" when file names are wanted.
std::string CompletionOutput(const Completion& completion);

// Candidates for the last item of a comma-separated list: each item that
// starts like it, after the items typed before it.
std::vector<Candidate> CommaListCandidates(const std::string& current, const std::vector<Candidate>& items);

// The completion script for a shell ("bash", "zsh" or "fish"); empty for
// another name.
std::string CompletionScript(std::string_view shell, std::string_view program);

}  // namespace qx::cli
