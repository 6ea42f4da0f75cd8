#!/usr/bin/env bash
# The install tree, the manual page and the Debian package, checked as a
# user would meet them. The package is built as README.md says, with the
# package preset in a build directory of its own.
#   packaging_test.sh SOURCE_DIR BUILD_DIR NSS_WRAPPER_LIBRARY
set -uo pipefail
src=$1
build=$2
nss=$3
scratch=$(mktemp -d /tmp/ticktrack-packaging-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A user-database entry whose home is in the scratch directory, for the
# installed binary.
home=$scratch/home
mkdir -p "$home/.config"
echo "tt:x:$(id -u):$(id -g):test:$home:/bin/sh" >"$scratch/passwd"
echo "tt:x:$(id -g):" >"$scratch/group"
export LD_PRELOAD=$nss NSS_WRAPPER_PASSWD=$scratch/passwd NSS_WRAPPER_GROUP=$scratch/group
export HOME=$scratch/not-the-home

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "no project version in $build/CMakeCache.txt"

expect_files() {  # ROOT WHAT ZSH_DIR
  local f
  for f in bin/ticktrack share/man/man1/ticktrack.1.gz share/bash-completion/completions/ticktrack \
           "$3/_ticktrack" share/doc/ticktrack/copyright share/doc/ticktrack/changelog.gz; do
    [[ -f $1/$f ]] || fail "$2 lacks $f"
  done
}

# 1. The install tree holds every file. Two directories are there before,
# one with a file of another program, as on a system: the removal in 5
# must leave them.
mkdir -p "$scratch/root/usr/local/share/man/man1" "$scratch/root/usr/local/share/doc"
touch "$scratch/root/usr/local/share/man/man1/other.1"
before=$(cd "$scratch/root" && find . | LC_ALL=C sort)
DESTDIR=$scratch/root cmake --install "$build" --prefix /usr/local >/dev/null || fail "cmake --install"
expect_files "$scratch/root/usr/local" "install tree" share/zsh/site-functions
manifest=$(cat "$build/install_manifest.txt" 2>/dev/null)
# The fish completion goes where the fish installed here looks (fish
# searches no directory under /usr/local), or into the prefix without fish.
fish_file=$(grep '/ticktrack\.fish$' <<<"$manifest")
[[ -f $scratch/root$fish_file ]] || fail "install tree lacks the fish completion [$fish_file]"

# A fresh fish (a home of its own, XDG_DATA_DIRS unset, as outside a
# desktop session) finds it there without any setting, and it, not the
# completion fish makes from the manual page (which offers the names -l
# and --version as options), is the one loaded.
if command -v fish >/dev/null; then
  fish_dir=$(dirname "$fish_file")
  # (fish loads the completion of a command only when the command is on
  # PATH.)
  fresh=(env -u XDG_DATA_DIRS -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME
    HOME="$scratch/fish-home" PATH="$scratch/root/usr/local/bin:$PATH")
  mkdir -p "$scratch/fish-home"
  search=$("${fresh[@]}" fish -c 'printf "%s\n" $fish_complete_path')
  grep -qxF "$fish_dir" <<<"$search" || fail "a fresh fish does not search $fish_dir: $search"
  # What fish's own generator writes for the manual page, where fish puts
  # it (the last directory it searches).
  generated=$(tail -n 1 <<<"$search")
  mkdir -p "$generated"
  printf '%s\n' "complete -c ticktrack -s c -d 'Removes the named stopwatch'" \
    "complete -c ticktrack -l version" "complete -c ticktrack -s l -d 'and a mistyped option'" \
    >"$generated/ticktrack.fish"
  # The words a fresh fish offers after "ticktrack -", with directory DIR
  # over the installed fish's own in a mount namespace of its own.
  fresh_offers() {  # DIR
    local ns=(unshare -m)
    [[ $(id -u) == 0 ]] || ns=(unshare -r -m)
    "${ns[@]}" sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' _ "$1" "$fish_dir" \
      "${fresh[@]}" fish -c "complete -C 'ticktrack -'" 2>&1
  }
  mkdir -p "$scratch/no-fish-completions"
  without=$(fresh_offers "$scratch/no-fish-completions")
  if [[ $without == *"mount"* || $without == *"unshare"* ]]; then
    echo "SKIPPED: the fresh fish with the install's directory: no mount namespace here: $without"
  else
    # Without the install's completion, the generated one is loaded.
    [[ $without == *--version* ]] || fail "the generated fish completion was not loaded: [$without]"
    with=$(fresh_offers "$scratch/root$fish_dir")
    [[ $with == *$'-c\tremove a stopwatch'* ]] ||
      fail "a fresh fish does not load the installed completion: [$with]"
    grep -qE -- '^(--version|-l)\b' <<<"$with" && fail "a fresh fish offers -l or --version: [$with]"
  fi
else
  fail "fish is not installed"
fi

# 2. The manual renders without warnings, carries the version, and has its
# sections.
page=$scratch/root/usr/local/share/man/man1/ticktrack.1.gz
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man warnings: $warnings"
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in ENVIRONMENT FILES 'EXIT STATUS' 'SEE ALSO'; do
    grep -q "^$section" <<<"$text" || fail "manual lacks $section"
  done
  [[ $(tail -n 1 <<<"$text") == "ticktrack $version "* ]] || fail "manual footer lacks the version $version"
else
  fail "man is not installed"
fi
if command -v mandoc >/dev/null; then
  lint=$(mandoc -Tlint "$page" 2>&1)
  [[ -z $lint ]] || fail "mandoc -Tlint: $lint"
else
  fail "mandoc is not installed"
fi
# The closed pipe of EXIT STATUS: SIGPIPE ends a countdown (141), and where
# SIGPIPE is ignored the countdown ends with 1.
"$scratch/root/usr/local/bin/ticktrack" -t 30s | head -c 5 >/dev/null
statuses=${PIPESTATUS[*]}
[[ $statuses == "141 0" ]] || fail "ticktrack -t 30s | head -c 5: statuses $statuses, not 141 0"
statuses=$(trap '' PIPE; "$scratch/root/usr/local/bin/ticktrack" -t 30s | head -c 5 >/dev/null
  echo "${PIPESTATUS[*]}")
[[ $statuses == "1 0" ]] || fail "with SIGPIPE ignored, ticktrack -t 30s | head -c 5: statuses $statuses, not 1 0"
[[ $(gzip -dc "$page" | head -n 1) == '.TH TICKTRACK 1 '*"\"ticktrack $version\""* ]] ||
  fail "manual .TH lacks the version: $(gzip -dc "$page" | head -n 1)"

# 3. The Debian package, built from the package preset.
cd "$src" || exit 1
if cmake --preset package >"$scratch/package.log" 2>&1 && cmake --build --preset package >>"$scratch/package.log" 2>&1 &&
   (cd build/package && umask 022 && cpack -G DEB >>"$scratch/package.log" 2>&1); then
  deb=$(ls build/package/ticktrack_"$version"_*.deb 2>/dev/null | head -n 1)
else
  deb=
  cat "$scratch/package.log"
fi
if [[ -n $deb ]]; then
  dpkg -x "$deb" "$scratch/pkg" || fail "dpkg -x"
  # Debian's zsh searches vendor-completions, where the package puts it.
  expect_files "$scratch/pkg/usr" "package" share/zsh/vendor-completions
  [[ -f $scratch/pkg/usr/share/fish/vendor_completions.d/ticktrack.fish ]] ||
    fail "package lacks share/fish/vendor_completions.d/ticktrack.fish"
  if command -v zsh >/dev/null; then
    zsh -fc 'print -rl -- $fpath' | grep -qx /usr/share/zsh/vendor-completions ||
      fail "zsh does not search /usr/share/zsh/vendor-completions"
  fi
  [[ $(gzip -dc "$scratch/pkg/usr/share/doc/ticktrack/changelog.gz" | head -n 1) == \
    "ticktrack ($version) "* ]] || fail "the changelog's newest entry is not of $version"
  usage=$("$scratch/pkg/usr/bin/ticktrack" -h)
  [[ $usage == Usage:* && $(wc -l <<<"$usage") -eq 6 ]] || fail "packaged ticktrack -h printed [$usage]"

  # The libc dependency covers the newest glibc symbol version the binary
  # needs.
  needed=$(objdump -T "$scratch/pkg/usr/bin/ticktrack" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' |
    sort -V | tail -n 1)
  depends=$(dpkg-deb -f "$deb" Depends)
  declared=$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<<"$depends")
  if [[ -z $declared ]] || ! dpkg --compare-versions "$declared" ge "$needed"; then
    fail "Depends [$depends] does not cover GLIBC_$needed"
  fi

  [[ $(dpkg-deb -f "$deb" Suggests) == *bash-completion* ]] ||
    fail "the package does not suggest bash-completion"

  # Without the tools that compute the dependencies, no package is built
  # (instead of one with an empty Depends).
  mkdir -p "$scratch/no-tools"
  PATH=$scratch/no-tools "$(command -v cmake)" -DCPACK_GENERATOR=DEB -P "$src/cmake/cpack_checks.cmake" \
    >/dev/null 2>&1 && fail "cpack's checks pass without dpkg-shlibdeps and file"

  # lintian: no error or warning, pedantic tags included. Left: the
  # information that no fortified call is used (see below).
  if command -v lintian >/dev/null; then
    tags=$(lintian --pedantic "$deb" 2>/dev/null | grep -E '^[EW]: ')
    [[ -z $tags ]] || fail "lintian: $tags"
  else
    fail "lintian is not installed"
  fi

  # hardening-check: PIE, stack protector, full RELRO, immediate binding.
  # Its fortify check looks for *_chk calls, and the binary makes none: it
  # is built with _FORTIFY_SOURCE=2, but no call copies into a buffer of
  # known size a length the compiler cannot bound. Its control-flow check
  # looks for the IBT note, which no program linked on Debian 12 carries,
  # as its start files lack it. Newer versions also check arm64's branch
  # protection note on every architecture; that check is skipped where the
  # installed version knows the option (Debian 12's does not).
  if command -v hardening-check >/dev/null; then
    skip=(--nofortify --nocfprotection)
    probe=$(hardening-check --nobranchprotection /bin/true 2>&1 || true)
    [[ $probe == *"Unknown option"* ]] || skip+=(--nobranchprotection)
    hardening-check "${skip[@]}" "$scratch/pkg/usr/bin/ticktrack" >"$scratch/hardening" ||
      fail "hardening-check: $(cat "$scratch/hardening")"
  else
    fail "hardening-check is not installed"
  fi
else
  fail "no package was built"
fi

# 4. Building the package left the other build's manifest alone, so
# removing a /usr/local install by it removes just that install.
[[ $(cat "$build/install_manifest.txt" 2>/dev/null) == "$manifest" ]] ||
  fail "install_manifest.txt of $build changed while packaging"
grep -v "^/usr/local/" <<<"$manifest" | grep -qvxF "$fish_file" &&
  fail "install_manifest.txt names paths outside /usr/local other than the fish completion"

# 5. Removing the install as README says takes away every file and
# directory it made, and nothing that was there before.
DESTDIR=$scratch/root cmake -P "$build/uninstall.cmake" >/dev/null || fail "uninstall.cmake"
after=$(cd "$scratch/root" && find . | LC_ALL=C sort)
[[ $after == "$before" ]] || fail "the removal left or took: $(diff <(echo "$before") <(echo "$after"))"

# 5b. The package and the source install on one root, in both orders, with
# both removals: neither touches the other's files (dpkg -V finds the
# package whole, and the source install's files hold what it wrote), an
# install over the package's own files is refused, and a removal without
# root names each file it could not remove and fails. The root is a
# scratch one with a package database of its own.
if [[ -z $deb ]]; then
  :
elif [[ $(id -u) != 0 ]]; then
  echo "SKIPPED: the package and the source install on one root: dpkg -i needs root"
else
  chmod 0755 "$scratch"  # uid 65534 reaches the root below, as it does /usr/local
  dpkg_in() {  # ROOT ARGS...
    local r=$1
    shift
    env -u LD_PRELOAD dpkg --root="$r" --force-depends "$@" >>"$scratch/dpkg.log" 2>&1
  }
  files_of() { (cd "$1" && find . -path ./var -prune -o -print | LC_ALL=C sort); }
  package_whole() {  # ROOT WHAT
    local out
    out=$(env -u LD_PRELOAD dpkg --root="$1" -V ticktrack 2>&1)
    [[ $? == 0 && -z $out ]] || fail "$2: dpkg -V ticktrack: [$out]"
  }
  source_whole() {  # ROOT WHAT
    local sum f
    while read -r sum f; do
      [[ $(sha256sum <"$1$f" 2>/dev/null | cut -c1-64) == "$sum" ]] ||
        fail "$2: the source install's $f does not hold what it wrote"
    done <"$build/install_checksums.txt"
  }
  source_install() {  # ROOT WHAT
    DESTDIR=$1 cmake --install "$build" --prefix /usr/local >"$scratch/install.log" 2>&1 ||
      fail "$2: cmake --install: $(tail -n 5 "$scratch/install.log")"
  }
  source_removal() {  # ROOT WHAT
    DESTDIR=$1 cmake -P "$build/uninstall.cmake" >"$scratch/removal.log" 2>&1 ||
      fail "$2: uninstall.cmake: $(tail -n 5 "$scratch/removal.log")"
  }
  for order in package-first source-first; do
    r=$scratch/both-$order
    mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers"
    touch "$r/var/lib/dpkg/status" "$r/var/lib/dpkg/available"
    empty=$(files_of "$r")
    if [[ $order == package-first ]]; then
      dpkg_in "$r" -i "$deb" || fail "$order: dpkg -i: $(tail -n 5 "$scratch/dpkg.log")"
      source_install "$r" "$order"
    else
      source_install "$r" "$order"
      dpkg_in "$r" -i "$deb" || fail "$order: dpkg -i: $(tail -n 5 "$scratch/dpkg.log")"
    fi
    package_whole "$r" "$order, both installed"
    source_whole "$r" "$order, both installed"

    # An install into the package's prefix would overwrite its files.
    if DESTDIR=$r cmake --install "$build" --prefix /usr >"$scratch/refused.log" 2>&1; then
      fail "$order: an install into /usr over the package went through"
    else
      grep -qF "/usr/bin/ticktrack (package ticktrack)" "$scratch/refused.log" ||
        fail "$order: the refused install does not name the package's file: $(cat "$scratch/refused.log")"
    fi
    package_whole "$r" "$order, after the refused install"
    source_whole "$r" "$order, after the refused install"

    # Without root: nothing removed, each file named, a failure.
    unpriv=$scratch/unpriv-$order
    mkdir -p "$unpriv"
    cp "$build"/uninstall.cmake "$build"/install_*.txt "$unpriv/"
    chmod -R a+rwX "$unpriv"
    if DESTDIR=$r setpriv --reuid=65534 --regid=65534 --clear-groups \
        cmake -P "$unpriv/uninstall.cmake" >"$scratch/unpriv.log" 2>&1; then
      fail "$order: the removal without root exited 0: $(cat "$scratch/unpriv.log")"
    fi
    while read -r f; do
      grep -qF "Could not remove: $r$f" "$scratch/unpriv.log" ||
        fail "$order: the removal without root does not name $f: $(cat "$scratch/unpriv.log")"
    done <"$build/install_manifest.txt"
    source_whole "$r" "$order, after the removal without root"

    if [[ $order == package-first ]]; then
      source_removal "$r" "$order"
      package_whole "$r" "$order, after the source removal"
      dpkg_in "$r" -r ticktrack || fail "$order: dpkg -r: $(tail -n 5 "$scratch/dpkg.log")"
    else
      dpkg_in "$r" -r ticktrack || fail "$order: dpkg -r: $(tail -n 5 "$scratch/dpkg.log")"
      source_whole "$r" "$order, after the package's removal"
      source_removal "$r" "$order"
    fi
    after=$(files_of "$r")
    [[ $after == "$empty" ]] ||
      fail "$order: both removals left: $(diff <(echo "$empty") <(echo "$after"))"
  done

  # A file changed since the install is kept, and named.
  source_install "$scratch/changed" "changed"
  echo "# mine" >>"$scratch/changed/usr/local/share/man/man1/ticktrack.1.gz"
  source_removal "$scratch/changed" "changed"
  grep -qF "Kept, not what the install wrote: $scratch/changed/usr/local/share/man/man1/ticktrack.1.gz" \
    "$scratch/removal.log" || fail "the removal does not name the changed file: $(cat "$scratch/removal.log")"
  [[ -f $scratch/changed/usr/local/share/man/man1/ticktrack.1.gz ]] || fail "the removal took a changed file"
  [[ -e $scratch/changed/usr/local/bin/ticktrack ]] && fail "the removal left the unchanged binary"
fi


# 6. Reproducible: the package built again in another directory, a second
# later, under another umask, and from the source tarball (where there is
# no .git), has the same bytes. On a difference, the members that differ.
# A package built as README says, from SOURCE in build directory DIR under
# umask MASK (cpack under the 022 the command sets); its path.
build_package() {  # SOURCE DIR MASK
  (cd "$1" && umask "$3" && cmake --preset package -B "$2" && cmake --build "$2" &&
    cd "$2" && umask 022 && cpack -G DEB) >>"$scratch/package.log" 2>&1 &&
    ls "$2"/ticktrack_"$version"_*.deb 2>/dev/null | head -n 1
}
same_package() {  # WHAT A B
  cmp -s "$2" "$3" && return 0
  set -- "$1" "$(realpath "$2")" "$(realpath "$3")"
  fail "$1: the package's bytes differ: $(sha256sum "$2" "$3" | cut -c1-64 | tr '\n' ' ')"
  local a=$scratch/diff-a b=$scratch/diff-b m
  rm -rf "$a" "$b" && mkdir -p "$a" "$b"
  (cd "$a" && ar x "$2") && (cd "$b" && ar x "$3")
  for m in $(ar t "$2"); do
    cmp -s "$a/$m" "$b/$m" && continue
    echo "  member $m differs"
    [[ $m == *.tar.* ]] && diff <(tar -tvf "$a/$m") <(tar -tvf "$b/$m") | head -n 20
  done
  [[ $(ar tv "$2") == "$(ar tv "$3")" ]] || { echo "  the ar headers differ:"; ar tv "$2"; ar tv "$3"; }
}
# Builds the package again (build_package's arguments) and compares it with
# the first one.
rebuilt_package_is_the_same() {  # WHAT SOURCE DIR MASK
  local again
  again=$(build_package "$2" "$3" "$4")
  if [[ -z $again ]]; then
    fail "$1 made no package: $(tail -n 20 "$scratch/package.log")"
    return
  fi
  echo "$1: $(sha256sum "$again")"
  same_package "$1" "$deb" "$again"
}
if [[ -n $deb ]]; then
  echo "package: $(sha256sum "$deb")"
  sleep 1
  rebuilt_package_is_the_same "a second build, elsewhere, later, umask 077" "$src" \
    "$scratch/again" 077
  if [[ -n $(git -C "$src" status --porcelain --untracked-files=no 2>/dev/null) ]]; then
    echo "SKIPPED: the build from the source tarball: changes not committed, which it leaves out"
  elif ! "$src/packaging/release" "$scratch/dist" >"$scratch/release.log" 2>&1; then
    fail "packaging/release: $(cat "$scratch/release.log")"
  else
    tarball=$scratch/dist/ticktrack-$version.tar.gz
    (cd "$scratch/dist" && sha256sum -c --quiet "ticktrack-$version.tar.gz.sha256") ||
      fail "the tarball does not match its sum"
    mkdir -p "$scratch/unpacked" && tar -xzf "$tarball" -C "$scratch/unpacked"
    [[ -e $scratch/unpacked/ticktrack-$version/.git ]] && fail "the tarball holds .git"
    rebuilt_package_is_the_same "the build from the tarball" \
      "$scratch/unpacked/ticktrack-$version" "$scratch/from-tarball" 022
  fi

  # Built as root in a clone that another account owns, which git's
  # ownership check would hide the commit from: the same bytes.
  if [[ $(id -u) != 0 ]]; then
    echo "SKIPPED: the build as root in a clone of another account: needs root"
  elif [[ -n $(git -C "$src" status --porcelain --untracked-files=no 2>/dev/null) ]]; then
    echo "SKIPPED: the build in a clone of another account: changes not committed, which it leaves out"
  else
    chmod 0755 "$scratch"
    clone=$scratch/clone
    # (--no-local: a clone of hard links would hand the checkout's own
    # objects to the other account too.)
    if git clone -q --no-local "$src" "$clone" 2>"$scratch/clone.log" &&
       git -C "$clone" checkout -q --detach "$(git -C "$src" rev-parse HEAD)" 2>>"$scratch/clone.log"; then
      chown -R 65534:65534 "$clone"
      git -C "$clone" rev-parse HEAD >/dev/null 2>&1 &&
        echo "NOTE: git reads a clone of another account here (safe.directory is set)"
      rebuilt_package_is_the_same "the build as root in a clone of uid 65534" "$clone" \
        "$scratch/from-clone" 022
    else
      fail "git clone: $(cat "$scratch/clone.log")"
    fi
  fi

  # 7. The package, built on Debian 12, installed on fresh Debian 12 and 13
  # roots.
  "$src/tests/packaging/cross_release_test.sh" "$deb" bookworm trixie ||
    fail "the package on fresh roots"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all packaging checks passed"
