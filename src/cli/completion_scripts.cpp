// The shell completion scripts. Each one only asks the program for the
// candidates of the word under the cursor (through the hidden __complete
// command) and turns its answer into the shell's own form: descriptions
// where the shell shows them, file names where the program asks for them,
// nothing otherwise.

#include <cctype>
#include <string>

#include <fmt/format.h>

#include "cli/completion.h"

namespace qx::cli {
namespace {

// {0}: the program name, {1}: the program name as an identifier.
constexpr std::string_view kBashScript = R"(# bash completion for {0}
_{1}_complete() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}} prefix="" line directive=""
    local prev=""
    (( COMP_CWORD > 0 )) && prev=${{COMP_WORDS[COMP_CWORD-1]}}
    local -a words=("${{COMP_WORDS[@]:1:COMP_CWORD-1}}") lines
    # bash splits "--option=value" at "=": hand the program the whole word and
    # give bash back only the part after "=".
    if [[ $cur == "=" && $prev == --* ]]; then
        prefix="$prev="
        cur=""
        words=("${{words[@]:0:${{#words[@]}}-1}}")
    elif [[ $prev == "=" && COMP_CWORD -ge 2 && ${{COMP_WORDS[COMP_CWORD-2]}} == --* ]]; then
        prefix="${{COMP_WORDS[COMP_CWORD-2]}}="
        words=("${{words[@]:0:${{#words[@]}}-2}}")
    fi
    mapfile -t lines < <("${{COMP_WORDS[0]}}" __complete "${{words[@]}}" "$prefix$cur" 2>/dev/null)
    COMPREPLY=()
    for line in "${{lines[@]}}"; do
        if [[ $line == :* ]]; then
            directive=${{line#:}}
            continue
        fi
        line=${{line%%$'\t'*}}
        line=${{line#"$prefix"}}
        [[ $line == "$cur"* ]] && COMPREPLY+=("$line")
    done
    if [[ $directive == files ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t -O "${{#COMPREPLY[@]}}" COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
}}
complete -F _{1}_complete {0}
)";

// Works both when sourced (it registers itself) and when autoloaded from
// fpath by compinit (the file is then the body of the function, which defines the
// real function and completes at once, so the first Tab already works).
constexpr std::string_view kZshScript = R"(#compdef {0}
# zsh completion for {0}
_{1}() {{
    local -a lines candidates
    local line directive="" ret=1
    lines=("${{(@f)$("${{words[1]}}" __complete "${{(@Q)words[2,CURRENT-1]}}" "${{(Q)words[CURRENT]}}" 2>/dev/null)}}")
    for line in "${{lines[@]}}"; do
        [[ -z $line ]] && continue
        if [[ $line == :* ]]; then
            directive=${{line#:}}
            continue
        fi
        if [[ $line == *$'\t'* ]]; then
            candidates+=("${{${{line%%$'\t'*}}//:/\\:}}:${{line#*$'\t'}}")
        else
            candidates+=("${{line//:/\\:}}")
        fi
    done
    (( ${{#candidates}} )) && _describe -t values value candidates && ret=0
    [[ $directive == files ]] && _files && ret=0
    return ret
}}
if [[ $funcstack[1] == _{1} ]]; then
    _{1} "$@"
else
    compdef _{1} {0}
fi
)";

constexpr std::string_view kFishScript = R"(# fish completion for {0}
function __{1}_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l directive
    for line in ($tokens[1] __complete $tokens[2..] $current 2>/dev/null)
        if string match -q -- ':*' $line
            set directive (string sub -s 2 -- $line)
        else
            printf '%s\n' $line
        end
    end
    if test "$directive" = files
        __fish_complete_path $current
    end
end
complete -c {0} -f -a '(__{1}_complete)'
)";

std::string identifier(std::string_view program) {
  std::string id;
  for (char c : program) id += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return id;
}

}  // namespace

std::string CompletionScript(std::string_view shell, std::string_view program) {
  std::string id = identifier(program);
  if (shell == "bash") return fmt::format(fmt::runtime(kBashScript), program, id);
  if (shell == "zsh") return fmt::format(fmt::runtime(kZshScript), program, id);
  if (shell == "fish") return fmt::format(fmt::runtime(kFishScript), program, id);
  return {};
}

}  // namespace qx::cli
