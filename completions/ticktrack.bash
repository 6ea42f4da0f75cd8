# bash completion for ticktrack: the command words, and the recorded names
# where a name is expected. Every name offered reads back, once the shell
# has parsed it, as exactly the recorded name; a name holding a control
# character (a newline, a tab) cannot be offered safely and is left out.

# Decodes the body of a JSON string into REPLY; fails for a name holding a
# control character, or an escape it cannot decode exactly.
_ticktrack_decode() {
  local raw=$1 out= code hex
  while [[ $raw =~ ^([^\\]*)\\(u[0-9a-fA-F]{4}|.)(.*)$ ]]; do
    out+=${BASH_REMATCH[1]}
    code=${BASH_REMATCH[2]}
    raw=${BASH_REMATCH[3]}
    case $code in
      '"' | '\' | /) out+=$code ;;
      u*)
        # UTF-8 of a code point of the basic plane; a surrogate half is
        # left to the program, which may pair it.
        local cp=$((16#${code#u}))
        ((cp < 0x20 || cp == 0x7f || (cp >= 0xd800 && cp <= 0xdfff))) && return 1
        if ((cp < 0x80)); then
          printf -v hex '\\x%02x' "$cp"
        elif ((cp < 0x800)); then
          printf -v hex '\\x%02x\\x%02x' $((0xc0 | cp >> 6)) $((0x80 | (cp & 0x3f)))
        else
          printf -v hex '\\x%02x\\x%02x\\x%02x' $((0xe0 | cp >> 12)) \
            $((0x80 | (cp >> 6 & 0x3f))) $((0x80 | (cp & 0x3f)))
        fi
        printf -v hex '%b' "$hex"
        out+=$hex
        ;;
      *) return 1 ;;  # \b \f \n \r \t
    esac
  done
  out+=$raw
  [[ $out == *[[:cntrl:]]* ]] && return 1
  REPLY=$out
}

# Prints the names recorded in the data file, one per line, decoded from
# the file's fixed layout (one '  "name": "timestamp",' member a line).
# Prints nothing when the file is missing or not in that layout.
_ticktrack_names() {
  local home file line member='^  "(([^"\\]|\\.)*)": "[^"\\]*",?$'
  home=$(getent passwd "$(id -u)" 2>/dev/null | cut -d: -f6)
  file="${home:-$HOME}/.config/.stopwatches"
  [[ -r $file ]] || return 0
  while IFS= read -r line; do
    [[ $line =~ $member ]] || continue
    _ticktrack_decode "${BASH_REMATCH[1]}" && printf '%s\n' "$REPLY"
  done <"$file"
}

# Writes name into REPLY as it must be typed after the quote $2 (none, '
# or "), so that the shell reads it back exactly. Readline closes an open
# quote itself, unless the text already ends in that quote character; then
# it is closed here.
_ticktrack_quote() {
  local name=$1 quote=$2 out= c i
  case $quote in
    "'") out=${name//\'/\'\\\'\'} ;;
    '"')
      for ((i = 0; i < ${#name}; i++)); do
        c=${name:i:1}
        case $c in
          '"' | '\' | '$' | '`') out+="\\$c" ;;
          '!') out+="\"'!'\"" ;;  # history expansion reaches into "..."
          *) out+=$c ;;
        esac
      done
      ;;
    *)
      for ((i = 0; i < ${#name}; i++)); do
        c=${name:i:1}
        case $c in
          [[:alnum:]_./:@%+,=-] | [^[:ascii:]]) out+=$c ;;
          *) out+="\\$c" ;;
        esac
      done
      ;;
  esac
  [[ -n $quote && $out == *"$quote" ]] && out+=$quote
  REPLY=$out
}

# The word being completed as the shell will read it: the text after an
# opening quote, or with backslashes taken away.
_ticktrack_dequote() {
  local word=$1 quote=$2
  case $quote in
    "'") REPLY=$word ;;
    '"') REPLY=$(sed -E 's/\\([\\"$`])/\1/g' <<<"$word") ;;
    *) REPLY=$(sed -E 's/\\(.)/\1/g' <<<"$word") ;;
  esac
}

_ticktrack() {
  local word=${COMP_WORDS[COMP_CWORD]} quote= candidates=() name prefix
  if ((COMP_CWORD == 1)); then
    candidates=(-h -c -t help clear timer --help --clear --timer)
  elif ((COMP_CWORD != 2)) || [[ ! ${COMP_WORDS[1]} =~ ^(-c|clear|--clear)$ ]]; then
    return 0
  fi
  case $word in
    \'* | \"*) quote=${word:0:1} word=${word:1} ;;
  esac
  _ticktrack_dequote "$word" "$quote"
  prefix=$REPLY
  COMPREPLY=()
  for name in "${candidates[@]}"; do
    [[ $name == "$prefix"* ]] && COMPREPLY+=("$name")
  done
  while IFS= read -r name; do
    [[ $name == "$prefix"* ]] || continue
    _ticktrack_quote "$name" "$quote"
    COMPREPLY+=("$REPLY")
  done < <(_ticktrack_names)
  return 0
}

complete -F _ticktrack ticktrack
