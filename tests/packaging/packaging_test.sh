#!/usr/bin/env bash
# The install tree, the manual page, the bash completion and the Debian
# package, checked as a user would meet them.
#   packaging_test.sh BUILD_DIR NSS_WRAPPER_LIBRARY
set -uo pipefail
build=$1
nss=$2
scratch=$(mktemp -d /tmp/ticktrack-packaging-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A user-database entry whose home is in the scratch directory, for getent
# in the completion and for the installed binary.
home=$scratch/home
mkdir -p "$home/.config"
echo "tt:x:$(id -u):$(id -g):test:$home:/bin/sh" >"$scratch/passwd"
echo "tt:x:$(id -g):" >"$scratch/group"
export LD_PRELOAD=$nss NSS_WRAPPER_PASSWD=$scratch/passwd NSS_WRAPPER_GROUP=$scratch/group
export HOME=$scratch/not-the-home

# 1. The install tree holds every file.
DESTDIR=$scratch/root cmake --install "$build" --prefix /usr >/dev/null || fail "cmake --install"
for f in bin/ticktrack share/man/man1/ticktrack.1 share/bash-completion/completions/ticktrack \
         share/zsh/site-functions/_ticktrack share/fish/vendor_completions.d/ticktrack.fish; do
  [[ -f $scratch/root/usr/$f ]] || fail "install tree lacks $f"
done

# 2. The manual renders without warnings.
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$scratch/root/usr/share/man/man1/ticktrack.1" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man warnings: $warnings"
  MANWIDTH=80 man -l "$scratch/root/usr/share/man/man1/ticktrack.1" 2>/dev/null |
    grep -q 'EXIT STATUS' || fail "manual lacks EXIT STATUS"
else
  fail "man is not installed"
fi

# 3. Bash completion, in a non-interactive bash.
complete_words() {  # WORD... (the last is the one being completed)
  bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _ticktrack
    printf "%s\n" "${COMPREPLY[@]}"' _ "$scratch/root/usr/share/bash-completion/completions/ticktrack" "$@"
}
expect_lines() {  # WHAT EXPECTED ACTUAL
  [[ $2 == "$3" ]] || fail "$1: expected [$2], got [$3]"
}
commands=$'-h\n-c\n-t\nhelp\nclear\ntimer\n--help\n--clear\n--timer'
expect_lines "no data file" "$commands" "$(complete_words ticktrack '')"

cat >"$home/.config/.stopwatches" <<'JSON'
{
  "a b": "2024-09-27T15:22:11Z",
  "back\\slash": "2024-09-27T15:22:11Z",
  "say \"hi\"": "2024-09-27T15:22:11Z",
  "work": "2024-09-27T15:22:11.5+02:00"
}
JSON
expect_lines "first word" "$commands"$'\na\\ b\nback\\\\slash\nsay\\ \\"hi\\"\nwork' \
  "$(complete_words ticktrack '')"
expect_lines "prefix" $'a\\ b' "$(complete_words ticktrack a)"
expect_lines "after -c" $'work' "$(complete_words ticktrack -c w)"
expect_lines "after clear" $'say\\ \\"hi\\"' "$(complete_words ticktrack clear s)"
expect_lines "after -t" "" "$(complete_words ticktrack -t 1)"
expect_lines "third word" "" "$(complete_words ticktrack -c work '')"

for damaged in '[]' 'garbage' '{"a": 1}'; do
  printf '%s' "$damaged" >"$home/.config/.stopwatches"
  out=$(complete_words ticktrack -c '' 2>&1)
  expect_lines "damaged file $damaged" "" "$out"
done

# The other shells' completions at least parse.
if command -v zsh >/dev/null; then
  zsh -n "$scratch/root/usr/share/zsh/site-functions/_ticktrack" || fail "zsh completion does not parse"
fi
if command -v fish >/dev/null; then
  fish --no-execute "$scratch/root/usr/share/fish/vendor_completions.d/ticktrack.fish" ||
    fail "fish completion does not parse"
fi

# 4. The Debian package installs all of it, and its binary runs.
if command -v dpkg >/dev/null; then
  (cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/deb" >/dev/null) ||
    fail "cpack -G DEB"
  deb=$(ls "$scratch"/deb/*.deb 2>/dev/null | head -n 1)
  if [[ -n $deb ]]; then
    dpkg -x "$deb" "$scratch/pkg" || fail "dpkg -x"
    for f in bin/ticktrack share/man/man1/ticktrack.1 share/bash-completion/completions/ticktrack \
             share/zsh/site-functions/_ticktrack share/fish/vendor_completions.d/ticktrack.fish; do
      [[ -f $scratch/pkg/usr/$f ]] || fail "package lacks $f"
    done
    usage=$("$scratch/pkg/usr/bin/ticktrack" -h)
    [[ $usage == Usage:* && $(wc -l <<<"$usage") -eq 6 ]] || fail "packaged ticktrack -h printed [$usage]"
  else
    fail "no package was built"
  fi
fi

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all packaging checks passed"
