# zsh -f complete.zsh DIR LINE
#
# Types LINE and a tab into an interactive zsh whose fpath starts with DIR
# (where the completion file _zundarctl is installed) after compinit, working
# in DIR, and prints the candidates the completion offered, one a line,
# sorted. Completion needs the line editor, hence a shell on a pseudo
# terminal; compadd is wrapped to report what it is asked to add.
zmodload zsh/zpty || exit 2
dir=$1 line=$2
rc=$dir/.complete-rc.zsh
cat > $rc <<RC
PS1='<PS>' PS2='' RPS1=''
cd ${(q)dir}
fpath=(${(q)dir} \$fpath)
autoload -Uz compinit
compinit -u -D
compadd() {
  local -a found
  builtin compadd -O found "\$@"
  local w
  # File names come quoted from some callers and bare from others.
  for w in \$found; do print -r -- "<CAND>\${(Q)w}</CAND>"; done
  builtin compadd "\$@"
}
RC
zpty z zsh -f -i
# Input typed before the line editor has the terminal is thrown away: wait
# for the prompt after the set-up.
zpty -w z "source ${(q)rc}; print '<REA''DY>'"
zpty -r z out '*<READY>*<PS>' || exit 2
zpty -n -w z "$line"$'\t'
zpty -n -w z $'\C-u'
zpty -w z "print '<DO''NE>'"
zpty -r z out '*<DONE>*' || exit 2
zpty -d z
print -r -- "$out" | grep -ao '<CAND>[^<]*</CAND>' | sed 's/<CAND>\(.*\)<\/CAND>/\1/' | sort -u
exit 0
