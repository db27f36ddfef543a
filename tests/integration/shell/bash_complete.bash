# Asks bash what it completes for a partial command line, the way readline calls a
# completion: the line is split into COMP_WORDS as bash splits it (blanks, and the
# word-break characters "=" and ":" as words of their own), the function registered with
# `complete` for the command runs, and its COMPREPLY is printed one per line; an empty
# answer under `-o default` gives file names, as readline would.
# Usage: bash --norc --noprofile bash_complete.bash SCRIPT LINE
source "$1" || exit 2
line=$2
words=() word=""
for ((k = 0; k < ${#line}; k++)); do
  c=${line:k:1}
  case $c in
    ' ' | $'\t') [[ -n $word ]] && words+=("$word"); word="" ;;
    '=' | ':') [[ -n $word ]] && words+=("$word"); words+=("$c"); word="" ;;
    *) word+=$c ;;
  esac
done
words+=("$word")
COMP_WORDS=("${words[@]}")
COMP_CWORD=$((${#words[@]} - 1))
COMP_LINE=$line
COMP_POINT=${#line}
spec=$(complete -p "${words[0]}") || exit 2
fn=$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<<"$spec")
COMPREPLY=()
"$fn" "${words[0]}" "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}"
if ((${#COMPREPLY[@]} == 0)) && [[ $spec == *"-o default"* ]]; then
  cur=${words[COMP_CWORD]}
  [[ $cur == [=:] ]] && cur=""
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
fi
((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}"
exit 0
