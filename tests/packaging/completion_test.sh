#!/usr/bin/env bash
# The completions of bash, zsh and fish, driven as a user drives them: a
# name is typed in part, with or without an opening quote, Tab completes
# it, Enter runs the command, and what the shell passed on must be exactly
# the recorded name. Names a shell cannot offer safely (a tab, a newline)
# must not be offered at all. The names are described by how long ago they
# were started, as fits the terminal.
#   completion_test.sh COMPLETIONS_DIR TICKTRACK NSS_WRAPPER_LIBRARY
# (COMPLETIONS_DIR: the completions as the build writes them.)
set -uo pipefail
completions=$1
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
# bash splits a word at : and = (COMP_WORDBREAKS), which names may hold.
names=("a b" "it's" 'say "hi"' 'back\slash' 'cost $5' 'pick*' 'café' 'wow!' 'x <&>' 'job:acme'
  'key=val')
prefixes=(a i sa b co p ca w x job:a key=)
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
    printf "%s\n" "${COMPREPLY[@]}"' _ "$completions/ticktrack.bash" "$@"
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
# Past : and =, which bash splits the word at: only what follows, which
# readline replaces; a : after a blank starts a word of its own.
check "bash, past :" "acme" "$(bash_candidates ticktrack -c job : a)"
check "bash, past =" "val" "$(bash_candidates ticktrack -c key =)"
check "bash, a : after a blank" "" \
  "$(COMP_LINE='ticktrack -c job :a' COMP_POINT=19 bash_candidates ticktrack -c job : a)"
check "bash, after -t" "" "$(bash_candidates ticktrack -t '')"
check "bash, third word" "" "$(bash_candidates ticktrack -c a '')"
check "bash, escaped blank typed" 'a\ b' "$(bash_candidates ticktrack -c 'a\ ')"
# Typed text that means something to a regular expression is matched as it
# is.
check "bash, typed \$" 'cost\ \$5' "$(bash_candidates ticktrack -c 'cost\ \$')"
check "bash, typed *" 'pick\*' "$(bash_candidates ticktrack -c 'pick\*')"
check "bash, typed backslash" 'back\\slash' "$(bash_candidates ticktrack -c 'back\\')"
check "bash, typed . matches no other character" "" "$(bash_candidates ticktrack -c 'c.')"

# 2. fish, through complete -C: exactly the names, no others; the command
# words with what they do.
if command -v fish >/dev/null; then
  got=$(fish --no-config -c "source $completions/ticktrack.fish; complete -C 'ticktrack -c '" |
    LC_ALL=C sort)
  check "fish, all names" "$offered" "$(printf '%s\n' "$got" | cut -f1)"
  check "fish, command words" $'-c\tremove a stopwatch\n-h\tusage\n-t\tcount down' \
    "$(fish --no-config -c "source $completions/ticktrack.fish; complete -C 'ticktrack -'" |
      grep -v '^--' | LC_ALL=C sort)"
else
  fail "fish is not installed"
fi

# The descriptions, in zsh and fish: how long ago each name was started, in
# the display's units, computed at the Tab, and its start as recorded where
# the terminal has room. The data file is written with chosen starts, in
# the offsets the program writes (Z, and another zone's), around a now
# that the test cannot fix: each description is a pattern that holds for
# the half minute or more the command may take.
file=$home/.config/.stopwatches
saved=$(cat "$file")
now=$(date +%s)
at() {  # SECONDS_AGO ZONE: the start that long ago, as the program writes it in ZONE
  local t=$((now - $1)) form
  form=$(TZ=$2 date -d "@$t" +%Y-%m-%dT%H:%M:%S%:z)
  [[ $form == *+00:00 ]] && form=${form%+00:00}Z
  printf '%s' "$form"
}
ago_cases=(
  # name   seconds ago              zone              described as (an extended pattern)
  "minute  60                       UTC               1m( [0-9]+s)? ago"
  "seconds 30                       Asia/Kolkata      [345][0-9]s ago"
  "hours   $((2 * 3600 + 14 * 60))  America/New_York  2h 14m ago"
  "days    $((3 * 86400 + 30))      Europe/Berlin     3d ago"
  "later   -$((5 * 60 + 50))        UTC               in 5m( [0-9]+s)?"
)
{
  echo "{"
  for row in "${ago_cases[@]}"; do
    read -r name ago zone _ <<<"$row"
    printf '  "%s": "%s",\n' "$name" "$(at "$ago" "$zone")"
  done
  printf '  "null-start": null\n}'
} >"$file"
# Whether DESCRIPTION, with the start as recorded appended or not (as WITH
# says: yes, no), is what the case of ago_cases for NAME allows.
described_as() {  # NAME DESCRIPTION WITH
  local row name ago zone pattern start when
  for row in "${ago_cases[@]}"; do
    read -r name ago zone pattern <<<"$row"
    [[ $name == "$1" ]] || continue
    start=$(at "$ago" "$zone")
    # In the local time of TZ, whatever zone the start was recorded in.
    when=$(date -d "@$((now - ago))" +%H:%M)
    ((ago >= 86400 || ago <= -86400)) && when=$(date -d "@$((now - ago))" '+%Y-%m-%d %H:%M')
    [[ $3 == yes ]] && pattern="$pattern at $when"
    [[ $2 =~ ^$pattern$ ]] && return 0
    echo "$1: [$2] does not match [$pattern] (start $start)"
    return 1
  done
  echo "$1: no such case"
  return 1
}
described() {  # SHELL WITH LISTING: each line NAME<tab>DESCRIPTION
  local name desc
  checks=$((checks + 1))
  while IFS=$'\t' read -r name desc; do
    [[ $name == null-start ]] && continue
    described_as "$name" "$desc" "$2" >"$scratch/why" || fail "$1: $(cat "$scratch/why")"
  done <<<"$3"
  [[ $(grep -c . <<<"$3") == $((${#ago_cases[@]} + 1)) ]] || fail "$1: not every name: [$3]"
}
zsh_listing() {  # COLUMNS LINES PREFIX: the layout, then each name and what zsh shows for it
  COLUMNS=$1 LINES=$2 zsh -fc 'PREFIX=$2; source "$1" 2>/dev/null; _ticktrack_names
    print -r -- $_ticktrack_layout
    for i in {1..$#reply}; do print -r -- "$reply[i]	${_ticktrack_shown[i]#$reply[i]  -- }"; done
    ' _ "$completions/_ticktrack" "$3"
}
fish_listing() {  # COLUMNS LINES
  fish --no-config -c "set COLUMNS $1; set LINES $2; source $completions/ticktrack.fish
    complete -C 'ticktrack -c '"
}
if command -v fish >/dev/null; then
  for zone in UTC Asia/Kolkata; do
    TZ=$zone described "fish, 100 columns, TZ=$zone" yes "$(TZ=$zone fish_listing 100 24)"
  done
  described "fish, 30 columns" no "$(fish_listing 30 24)"
  described "fish, 5 lines" no "$(fish_listing 100 5)"
  check "fish, a start of null" $'null-start\t739' "$(fish_listing 30 24 | grep null | cut -c1-14)"
fi
if command -v zsh >/dev/null; then
  for zone in UTC Asia/Kolkata; do
    listing=$(TZ=$zone zsh_listing 100 24 "")
    check "zsh, 100 columns: one a line" lines "$(head -n 1 <<<"$listing")"
    TZ=$zone described "zsh, 100 columns, TZ=$zone" yes "$(tail -n +2 <<<"$listing")"
  done
  listing=$(zsh_listing 30 24 "")
  check "zsh, 30 columns: one a line" lines "$(head -n 1 <<<"$listing")"
  described "zsh, 30 columns" no "$(tail -n +2 <<<"$listing")"
  # Too many rows for 5 lines: in columns, described while that fits, then
  # the names alone; only the names that start with what was typed count.
  check "zsh, 100 columns, 5 lines: in columns" columns "$(zsh_listing 100 5 "" | head -n 1)"
  described "zsh, 100 columns, 5 lines" no "$(zsh_listing 100 5 "" | tail -n +2)"
  check "zsh, 20 columns, 5 lines: the names alone" names "$(zsh_listing 20 5 "" | head -n 1)"
  check "zsh, the names alone" "$(printf '%s\t\n' minute seconds hours days later null-start)" \
    "$(zsh_listing 20 5 "" | tail -n +2)"
  check "zsh, 20 columns, 5 lines, typed h: one a line" lines "$(zsh_listing 20 5 h | head -n 1)"
fi
printf '%s' "$saved" >"$file"

# 3. Each shell in a terminal: type, Tab, Enter. A stand-in ticktrack
# records the arguments it was given.
mkdir -p "$scratch/bin"
cat >"$scratch/bin/ticktrack" <<EOF
#!/bin/sh
printf '%s\n' "\$2" >"$scratch/args.tmp" && mv "$scratch/args.tmp" "$scratch/args"
EOF
chmod +x "$scratch/bin/ticktrack"
printf '%s\n' "PS1='P> '" "source $completions/ticktrack.bash" >"$scratch/bashrc"
mkdir -p "$scratch/zdot"
printf '%s\n' "fpath=($completions \$fpath)" "autoload -Uz compinit" "compinit -u -D" \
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
    shells+=("fish --no-config -C 'set fish_greeting; function fish_prompt; echo -n \"P> \"; end; source $completions/ticktrack.fish'")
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
    "$completions/_ticktrack"
}
fish_names() {
  fish --no-config -c "source $completions/ticktrack.fish; complete -C 'ticktrack -c '" |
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
