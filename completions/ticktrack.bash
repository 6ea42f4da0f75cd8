# bash completion for ticktrack: the command words, and the recorded names
# where a name is expected.

# Prints the names recorded in the data file, one per line, decoded from
# the file's fixed layout (one '  "name": "timestamp",' member a line).
# Prints nothing when the file is missing or not in that layout.
_ticktrack_names() {
  local home file line raw
  home=$(getent passwd "$(id -u)" 2>/dev/null | cut -d: -f6)
  file="${home:-$HOME}/.config/.stopwatches"
  [[ -r $file ]] || return 0
  local member='^  "(([^"\\]|\\.)*)": "[^"\\]*",?$'
  while IFS= read -r line; do
    [[ $line =~ $member ]] || continue
    raw=${BASH_REMATCH[1]}
    # A quote in a name is always escaped by the backslash just before it;
    # printf %b then decodes \\, \n, \t, \uXXXX and the rest.
    raw=${raw//\\\"/\"}
    printf '%b\n' "$raw"
  done <"$file"
}

_ticktrack() {
  local cur=${COMP_WORDS[COMP_CWORD]} candidates=() name
  # The word as typed, without the quoting the shell will take away.
  cur=${cur#[\'\"]}
  cur=${cur//\\/}
  if ((COMP_CWORD == 1)); then
    candidates=(-h -c -t help clear timer --help --clear --timer)
  elif ((COMP_CWORD == 2)) && [[ ${COMP_WORDS[1]} =~ ^(-c|clear|--clear)$ ]]; then
    :
  else
    return 0
  fi
  COMPREPLY=()
  local word
  for word in "${candidates[@]}"; do
    [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
  done
  while IFS= read -r name; do
    [[ $name == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$name")")
  done < <(_ticktrack_names)
  return 0
}

complete -F _ticktrack ticktrack
