# bash complete.bash SCRIPT LINE
#
# Works in SCRIPT's directory. Sources SCRIPT as a user's shell does, then calls the function it
# registered for zundarctl the way bash's completion calls it, for the last
# word of LINE (empty when LINE ends with a blank), and prints the
# candidates, one a line, sorted.
set -u
cd "$(dirname "$1")" || exit 2
source "$1"
line=$2
read -ra COMP_WORDS <<< "$line"
if [[ $line == *' ' ]]; then COMP_WORDS+=(""); fi
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=$line
COMP_POINT=${#line}
spec=$(complete -p zundarctl) || exit 2
fn=${spec#*-F }
fn=${fn%% *}
COMPREPLY=()
"$fn" zundarctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
if ((${#COMPREPLY[@]})); then printf '%s\n' "${COMPREPLY[@]}" | sort -u; fi
