# zsh -f complete-bash.zsh SCRIPT LINE
#
# Types LINE into an interactive bash that has sourced SCRIPT, as a user's
# .bashrc does, working in SCRIPT's directory, and asks readline for the
# possible completions (what a second tab lists). Prints them one a line,
# sorted. bash's own word splitting (quotes, "=" as a word break) and its
# fallback to file names are in play, as at a real prompt. bash has no pseudo
# terminal of its own to be driven through: zsh's serves.
zmodload zsh/zpty || exit 2
script=$1 line=$2
# No inputrc of the machine: the settings below are the whole of readline's.
export INPUTRC=/dev/null
zpty b bash --norc --noprofile -i
# One candidate a line, never a question or a pager, no bell, no colours;
# ^T lists. The set-up is typed, then the prompt after it is awaited.
zpty -w b "unset HISTFILE PROMPT_COMMAND; PS1='<PS>' PS2=''; stty cols 1000;" \
  "bind 'set completion-display-width 0'; bind 'set completion-query-items 100000';" \
  "bind 'set page-completions off'; bind 'set enable-bracketed-paste off';" \
  "bind 'set bell-style none'; bind 'set colored-stats off';" \
  "bind 'set colored-completion-prefix off'; bind '\"\\C-t\": possible-completions';" \
  "cd ${(q)script:h} && source ${(q)script} && echo '<REA''DY>'"
zpty -r b out '*<READY>*<PS>' || exit 2
zpty -n -w b "$line"$'\C-t\C-u'
zpty -w b "echo '<DO''NE>'"
zpty -r b out '*<DONE>*' || exit 2
zpty -d b
# The echo of LINE, then the list when there is one, then the prompt drawn
# again; with no list, the next line already is the marker.
local -a lines found
lines=("${(@f)${out//$'\r'/}}")
for l in "${(@)lines[2,-1]}"; do
  [[ $l == '<PS>'* || $l == *'<DONE>'* ]] && break
  l=${l%%[[:space:]]#}
  [[ -n $l ]] && found+=("$l")
done
(( $#found )) && print -rl -- "${found[@]}" | sort -u
exit 0
