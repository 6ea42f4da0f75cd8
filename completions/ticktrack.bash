# bash completion for ticktrack: the command words, and the recorded names
# where a name is expected. Every name offered reads back, once the shell
# has parsed it, as exactly the recorded name; a name holding a control
# character (C0 such as a newline or a tab, DEL, or C1) cannot be offered
# safely and is left out, in every locale.

# The names recorded in the data file, one a line, decoded: every string
# followed by a colon (a member's name, in any layout the program reads,
# CRLF and compact ones included), left out when it holds a C0 control,
# DEL or a C1 control, raw or escaped, or a lone surrogate (which the
# program may pair). One awk pass, so that thousands of names still
# answer a Tab at once.
_ticktrack_awk='
  function hex4(h,   i, v) {
    v = 0
    for (i = 1; i <= 4; i++) v = v * 16 + index("0123456789abcdef", tolower(substr(h, i, 1))) - 1
    return v
  }
  function utf8(cp) {
    if (cp < 128) return sprintf("%c", cp)
    if (cp < 2048) return sprintf("%c%c", 192 + int(cp / 64), 128 + cp % 64)
    return sprintf("%c%c%c", 224 + int(cp / 4096), 128 + int(cp / 64) % 64, 128 + cp % 64)
  }
  function decode(s,   out, i, c, cp) {
    out = ""
    while ((i = index(s, "\\")) > 0) {
      out = out substr(s, 1, i - 1)
      c = substr(s, i + 1, 1)
      if (c == "\"" || c == "\\" || c == "/") {
        out = out c
        s = substr(s, i + 2)
      } else if (c == "u" && substr(s, i + 2, 4) ~ /^[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]$/) {
        cp = hex4(substr(s, i + 2, 4))
        if (cp < 32 || (cp >= 127 && cp < 160) || (cp >= 55296 && cp < 57344)) return "\001"
        out = out utf8(cp)
        s = substr(s, i + 6)
      } else {
        return "\001"
      }
    }
    return out s
  }
  {
    while (match($0, /"[^"\\]*(\\.[^"\\]*)*"[ \t\r]*:/)) {
      s = substr($0, RSTART + 1, RLENGTH - 1)
      $0 = substr($0, RSTART + RLENGTH)
      sub(/"[ \t\r]*:$/, "", s)
      if (index(s, "\\")) s = decode(s)
      if (s !~ /[\001-\037\177]|\302[\200-\237]/) print s
    }
  }
'

_ticktrack_names() {
  local home file
  home=$(getent passwd "$(id -u)" 2>/dev/null | cut -d: -f6)
  file="${home:-$HOME}/.config/.stopwatches"
  [[ -r $file ]] || return 0
  LC_ALL=C awk "$_ticktrack_awk" "$file" 2>/dev/null
}

# The sed commands that write a name as it must be typed after the quote
# $1 (none, ' or "), so that the shell reads it back exactly. Readline
# closes an open quote itself, unless the text already ends in that quote
# character; then it is closed here.
_ticktrack_quoting() {
  case $1 in
    "'") echo "s/'/'\\\\''/g; s/'\$/''/" ;;
    '"') echo 's/[\\"$`]/\\&/g; s/!/"'"'!'"'"/g; s/"$/""/' ;;  # ! : history expansion
    *) echo 's/[^[:alnum:]_./:@%+,=\x80-\xff-]/\\&/g' ;;
  esac
}

# Adds to COMPREPLY the names that start with prefix $1, quoted for $2, in
# one sed pass.
_ticktrack_offer_names() {
  local prefix=$1 quote=$2 names re= c i IFS=$'\n'
  local -
  set -f
  names=$(_ticktrack_names)
  [[ -n $names ]] || return 0
  # The prefix as a literal in sed's extended regular expressions.
  for ((i = 0; i < ${#prefix}; i++)); do
    c=${prefix:i:1}
    case $c in
      [][\\.^\$*+?\(\){}\|/]) re+="\\$c" ;;
      *) re+=$c ;;
    esac
  done
  COMPREPLY+=($(LC_ALL=C sed -nE "/^$re/{ $(_ticktrack_quoting "$quote"); p; }" <<<"$names"))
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
  _ticktrack_offer_names "$prefix" "$quote"
  return 0
}

complete -F _ticktrack ticktrack
