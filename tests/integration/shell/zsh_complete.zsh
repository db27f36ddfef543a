# Asks zsh's completion system what it offers for a partial command line, as a user's TAB
# would: an interactive zsh on a pseudo-terminal loads compinit and the completion script,
# the line is typed followed by TAB, and the matches handed to compadd are printed one per
# line. Usage: zsh -f zsh_complete.zsh SCRIPT LINE
if [[ $1 == --setup ]]; then
  # Inside the interactive shell: the completion system, the script, and a compadd that
  # reports each match it is given (compadd -O only asks what would match) before adding it.
  PROMPT= RPROMPT= PS2=
  unsetopt zle_bracketed_paste beep
  # A dump in the (per-test) home spares the scan of every completion function after the first run.
  autoload -Uz compinit && compinit -u -d $HOME/.zcompdump-harness
  source $2
  compadd() {
    if [[ ${(j: :)@[1,(i)--]} == *-[OAD]* ]]; then
      builtin compadd "$@"
      return
    fi
    local -a __m
    builtin compadd -O __m "$@"
    local m
    for m in $__m; do print -rn -- $'\0<<m>>'$m$'\0'; done
    builtin compadd "$@"
  }
  __complete_done() { print -rn -- $'\0<<end>>\0'; }
  zstyle ':completion:*' menu no
  zle-line-init() { comppostfuncs=(__complete_done); }
  zle -N zle-line-init
  return
fi

zmodload zsh/zpty || exit 2
script=$1 line=$2
zpty shell zsh -f -i
zpty -w shell "source ${(q)0:A} --setup ${(q)script:A}"
zpty -n -w shell "$line"$'\t'

out="" chunk=""
integer deadline=$(( SECONDS + 10 ))
while (( SECONDS < deadline )) && [[ $out != *$'\0<<end>>\0'* ]]; do
  if zpty -r -t shell chunk; then out+=$chunk; else sleep 0.02; fi
done
zpty -d shell
[[ $out == *$'\0<<end>>\0'* ]] || { print -u2 "no completion answer: ${(q+)out}"; exit 1; }
for item in ${(0)out}; do
  [[ $item == '<<m>>'* ]] && print -r -- ${item#<<m>>}
done
exit 0
