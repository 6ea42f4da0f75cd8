#!/usr/bin/env bash
# The completions of bash, zsh and fish, driven as a user drives them: a
# name is typed in part, with or without an opening quote, Tab completes
# it, Enter runs the command, and what the shell passed on must be exactly
# the recorded name. Names a shell cannot offer safely (a tab, a newline)
# must not be offered at all.
#   completion_test.sh SOURCE_DIR TICKTRACK NSS_WRAPPER_LIBRARY
set -uo pipefail
src=$1
ticktrack=$2
nss=$3
scratch=$(mktemp -d /tmp/ticktrack-completion-XXXXXX)
socket=
trap 'for s in "$scratch"/tmux-*; do tmux -S "$s" kill-server 2>/dev/null; done; rm -rf "$scratch"' EXIT
failures=0
checks=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # WHAT EXPECTED ACTUAL
  checks=$((checks + 1))
  [[ $2 == "$3" ]] || fail "$1: expected [$(printf '%q' "$2")], got [$(printf '%q' "$3")]"
}

# A user-database entry whose home is in the scratch directory; HOME points
# elsewhere, as the completions must read the user database too.
home=$scratch/home
mkdir -p "$home"
echo "tt:x:$(id -u):$(id -g):test:$home:/bin/sh" >"$scratch/passwd"
echo "tt:x:$(id -g):" >"$scratch/group"
export LD_PRELOAD=$nss NSS_WRAPPER_PASSWD=$scratch/passwd NSS_WRAPPER_GROUP=$scratch/group
export HOME=$scratch/not-the-home LANG=C.UTF-8 LC_ALL=C.UTF-8 TZ=UTC

# The names, each with the prefix that is typed for it.
names=("a b" "it's" 'say "hi"' 'back\slash' 'cost $5' 'pick*' 'café' 'wow!' 'x <&>')
prefixes=(a i sa b co p ca w x)
# C0, DEL and C1 controls (CSI, OSC, ST), raw in the file or escaped.
unsafe=($'tab\there' $'new\nline' $'bell\a' $'esc\e[2J' $'del\x7f' $'csi\xc2\x9b2J'
  $'osc\xc2\x9d0;t\xc2\x9c')
for name in "${names[@]}" "${unsafe[@]}"; do
  "$ticktrack" "$name" || fail "could not start $name"
done
offered=$(printf '%s\n' "${names[@]}" | LC_ALL=C sort)

# 1. bash, through COMP_WORDS: each candidate, read back by the shell in
# the quote it was offered for, is a name. Readline closes the quote unless
# the candidate already ends in it.
bash_candidates() {  # WORD... (the last is the one being completed)
  bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _ticktrack
    printf "%s\n" "${COMPREPLY[@]}"' _ "$src/completions/ticktrack.bash" "$@"
}
for quote in '' "'" '"'; do
  read_back=$(bash_candidates ticktrack -c "$quote" | while IFS= read -r c; do
    closing=$quote
    [[ $c == *"$quote" ]] && closing=
    eval "printf '%s\n' $quote$c$closing"
  done | LC_ALL=C sort)
  check "bash, all names after [$quote]" "$offered" "$read_back"
done
check "bash, first word: command words and names" $'caf\u00e9\nclear\ncost\\ \\$5' \
  "$(bash_candidates ticktrack c | LC_ALL=C sort)"
check "bash, after -t" "" "$(bash_candidates ticktrack -t '')"
check "bash, third word" "" "$(bash_candidates ticktrack -c a '')"
check "bash, escaped blank typed" 'a\ b' "$(bash_candidates ticktrack -c 'a\ ')"
# Typed text that means something to a regular expression is matched as it
# is.
check "bash, typed \$" 'cost\ \$5' "$(bash_candidates ticktrack -c 'cost\ \$')"
check "bash, typed *" 'pick\*' "$(bash_candidates ticktrack -c 'pick\*')"
check "bash, typed backslash" 'back\\slash' "$(bash_candidates ticktrack -c 'back\\')"
check "bash, typed . matches no other character" "" "$(bash_candidates ticktrack -c 'c.')"

# 2. fish, through complete -C: exactly the names, no others, each
# described with its start as the file holds it; the command words with
# what they do.
started() {  # NAME: its value in the data file, as written there
  local json
  json=$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g')
  grep -F "  \"$json\": " "$home/.config/.stopwatches" | sed -e 's/^.*": "//' -e 's/",\{0,1\}$//'
}
if command -v fish >/dev/null; then
  got=$(fish --no-config -c "source $src/completions/ticktrack.fish; complete -C 'ticktrack -c '" |
    LC_ALL=C sort)
  check "fish, all names" "$offered" "$(printf '%s\n' "$got" | cut -f1)"
  check "fish, a name's description" "a b"$'\t'"started $(started "a b")" \
    "$(printf '%s\n' "$got" | grep '^a b')"
  check "fish, say \"hi\"'s description" 'say "hi"'$'\t'"started $(started 'say "hi"')" \
    "$(printf '%s\n' "$got" | grep '^say')"
  check "fish, command words" $'-c\tremove a stopwatch\n-h\tusage\n-t\tcount down' \
    "$(fish --no-config -c "source $src/completions/ticktrack.fish; complete -C 'ticktrack -'" |
      grep -v '^--' | LC_ALL=C sort)"
else
  fail "fish is not installed"
fi

# zsh: each name is shown with its start as the file holds it.
if command -v zsh >/dev/null; then
  check "zsh, a name's description" "a b  -- started $(started "a b")" \
    "$(zsh -fc 'source "$1" 2>/dev/null; _ticktrack_names
      printf "%s\n" "${_ticktrack_shown[@]}"' _ "$src/completions/_ticktrack" | grep '^a b')"
fi

# 3. Each shell in a terminal: type, Tab, Enter. A stand-in ticktrack
# records the arguments it was given.
mkdir -p "$scratch/bin"
cat >"$scratch/bin/ticktrack" <<EOF
#!/bin/sh
printf '%s\n' "\$2" >"$scratch/args.tmp" && mv "$scratch/args.tmp" "$scratch/args"
EOF
chmod +x "$scratch/bin/ticktrack"
printf '%s\n' "PS1='P> '" "source $src/completions/ticktrack.bash" >"$scratch/bashrc"
mkdir -p "$scratch/zdot"
printf '%s\n' "fpath=($src/completions \$fpath)" "autoload -Uz compinit" "compinit -u -D" \
  "PS1='P> '" >"$scratch/zdot/.zshrc"

screen() { tmux -S "$socket" capture-pane -p -t t; }
wait_for() {  # PATTERN: until the screen shows it, 10 s at most
  for _ in $(seq 100); do
    screen | grep -qE -- "$1" && return 0
    sleep 0.1
  done
  return 1
}
start_shell() {  # COMMAND: in a tmux server of its own
  [[ -n $socket ]] && tmux -S "$socket" kill-server 2>/dev/null
  socket=$scratch/tmux-${1%% *}
  tmux -S "$socket" -f /dev/null new-session -d -s t -x 200 -y 20 \
    "env PATH=$scratch/bin:/usr/bin:/bin TERM=screen ZDOTDIR=$scratch/zdot \
     XDG_CONFIG_HOME=$scratch/xdg XDG_DATA_HOME=$scratch/xdg $1"
  wait_for '^P>' || fail "no prompt from $1: $(screen)"
}
typed() {  # TEXT: types it, completes it, runs it; prints the argument
  rm -f "$scratch/args"
  tmux -S "$socket" send-keys -t t -l "ticktrack -c $1"
  wait_for "ticktrack -c" >/dev/null
  local before
  before=$(screen)
  tmux -S "$socket" send-keys -t t Tab
  for _ in $(seq 20); do
    [[ $(screen) != "$before" ]] && break
    sleep 0.1
  done
  sleep 0.2
  tmux -S "$socket" send-keys -t t Enter
  for _ in $(seq 100); do
    [[ -f $scratch/args ]] && break
    sleep 0.1
  done
  cat "$scratch/args" 2>/dev/null || echo "(no command ran: $(screen | grep 'ticktrack -c' | tail -n 1))"
  tmux -S "$socket" send-keys -t t C-l
}

if command -v tmux >/dev/null; then
  shells=("bash --rcfile $scratch/bashrc -i")
  command -v zsh >/dev/null && shells+=("zsh -i") || fail "zsh is not installed"
  command -v fish >/dev/null &&
    shells+=("fish --no-config -C 'set fish_greeting; function fish_prompt; echo -n \"P> \"; end; source $src/completions/ticktrack.fish'")
  for shell in "${shells[@]}"; do
    start_shell "$shell"
    for quote in '' "'" '"'; do
      for i in "${!names[@]}"; do
        check "${shell%% *}, $quote${prefixes[i]}" "${names[i]}" "$(typed "$quote${prefixes[i]}")"
      done
    done
    # Nothing is offered for an unsafe name: the prefix stays as typed.
    check "${shell%% *}, tab" "ta" "$(typed ta)"
    check "${shell%% *}, newline" "ne" "$(typed ne)"
    # zsh and fish list the command words with what they do.
    if [[ $shell != bash* ]]; then
      tmux -S "$socket" send-keys -t t -l "ticktrack -"
      tmux -S "$socket" send-keys -t t Tab
      wait_for "count down" || fail "${shell%% *}: no descriptions listed: $(screen)"
      checks=$((checks + 1))
      tmux -S "$socket" send-keys -t t C-u C-l
    fi
  done
else
  fail "tmux is not installed"
fi

# 4. Without a terminal, in the C locale as in UTF-8: each shell offers
# exactly the safe names, from the file as the program writes it, with CRLF
# line ends, and in compact form (all of which the program loads).
zsh_names() {
  zsh -fc 'source "$1" 2>/dev/null; _ticktrack_names; printf "%s\n" "${reply[@]}"' _ \
    "$src/completions/_ticktrack"
}
fish_names() {
  fish --no-config -c "source $src/completions/ticktrack.fish; complete -C 'ticktrack -c '" |
    cut -f1
}
file=$home/.config/.stopwatches
canonical=$(cat "$file")
for layout in canonical crlf compact; do
  case $layout in
    canonical) printf '%s' "$canonical" >"$file" ;;
    crlf) printf '%s' "$canonical" | sed 's/$/\r/' >"$file" ;;
    compact) printf '%s' "$canonical" | sed -e 's/^  //' -e 's/": /":/' | tr -d '\n' >"$file" ;;
  esac
  for locale in C C.UTF-8; do
    check "bash, $layout, LC_ALL=$locale" "$offered" \
      "$(LC_ALL=$locale bash_candidates ticktrack -c "'" | sed "s/'\\\\''/'/g" | LC_ALL=C sort)"
    command -v zsh >/dev/null &&
      check "zsh, $layout, LC_ALL=$locale" "$offered" "$(LC_ALL=$locale zsh_names | LC_ALL=C sort)"
    command -v fish >/dev/null &&
      check "fish, $layout, LC_ALL=$locale" "$offered" "$(LC_ALL=$locale fish_names | LC_ALL=C sort)"
  done
done
printf '%s' "$canonical" >"$file"

if ((failures > 0)); then
  echo "$failures of $checks completion checks failed"
  exit 1
fi
echo "$checks completion checks passed"
