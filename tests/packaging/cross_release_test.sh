#!/usr/bin/env bash
# The package, built here, installed as a user installs it on a fresh
# minimal root of each Debian release it is for: apt-get install of the
# .deb, then ticktrack -h, a named start, a view, a removal, the manual
# page and bash's completion, each as that root's root user. Needs root,
# debootstrap and the package registry; says so and skips where they are
# missing.
#   cross_release_test.sh DEB SUITE...
set -uo pipefail
# Nothing of the caller's test set-up reaches the roots.
unset LD_PRELOAD NSS_WRAPPER_PASSWD NSS_WRAPPER_GROUP
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
[[ $(id -u) == 0 ]] || { echo "SKIPPED: installing on fresh roots needs root"; exit 0; }
command -v debootstrap >/dev/null || { echo "SKIPPED: debootstrap is not installed"; exit 0; }
mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null)
mirror=${mirror:-http://deb.debian.org/debian}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

root=
cleanup() {
  [[ -n $root ]] || return
  local p
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/root" 2>/dev/null) == "$root" ]] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  for m in dev proc; do umount -R -l "$root/$m" 2>/dev/null; done
  rm -rf --one-file-system "$root"
  root=
}
trap cleanup EXIT
in_root() { chroot "$root" env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin HOME=/root TERM=dumb "$@"; }

for suite in "$@"; do
  root=$(mktemp -d "/tmp/ticktrack-$suite-XXXXXX")
  chmod 0755 "$root"
  if ! debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$root.log" 2>&1; then
    echo "SKIPPED: $suite: debootstrap could not make a root from $mirror: $(tail -n 1 "$root.log")"
    rm -f "$root.log"
    cleanup
    continue
  fi
  rm -f "$root.log"
  mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" || fail "$suite: mounts"
  cp /etc/resolv.conf "$root/etc/" 2>/dev/null
  cp "$deb" "$root/tmp/"
  # A package built on a newer release needs that release's C library.
  needs=$(dpkg-deb -f "$deb" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
  has=$(in_root dpkg-query -W -f '${Version}' libc6 2>/dev/null)
  if [[ -n $needs && -n $has ]] && ! dpkg --compare-versions "$has" ge "$needs"; then
    echo "SKIPPED: $suite: the package needs libc6 >= $needs, $suite has $has (it was built on a newer release)"
    cleanup
    continue
  fi
  if ! in_root sh -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
      --no-install-recommends /tmp/$(basename "$deb") man-db bash-completion" >"$root/install.log" 2>&1
  then
    fail "$suite: apt-get install: $(tail -n 5 "$root/install.log")"
    cleanup
    continue
  fi
  usage=$(in_root ticktrack -h)
  [[ $usage == Usage:* && $(wc -l <<<"$usage") -eq 6 ]] || fail "$suite: ticktrack -h printed [$usage]"
  out=$(in_root ticktrack work)
  [[ $? == 0 && -z $out ]] || fail "$suite: the start printed [$out]"
  grep -q '"work": "' "$root/root/.config/.stopwatches" || fail "$suite: the start recorded nothing"
  view=$(in_root timeout --preserve-status -s INT 0.5 ticktrack work)
  status=$?
  [[ $status == 0 && $view == $'\r00d 00h 00m 0'* ]] ||
    fail "$suite: the view ended with $status, printing [${view:0:40}]"
  out=$(in_root ticktrack -c work)
  [[ $? == 0 && -z $out ]] || fail "$suite: the removal printed [$out]"
  [[ $(cat "$root/root/.config/.stopwatches") == "{}" ]] || fail "$suite: the removal left a name"
  in_root man -P cat ticktrack 2>/dev/null | grep -q '^EXIT STATUS' || fail "$suite: man ticktrack"
  offered=$(in_root bash -c 'source /usr/share/bash-completion/bash_completion
    _completion_loader ticktrack; COMP_WORDS=(ticktrack -); COMP_CWORD=1; _ticktrack
    printf "%s\n" "${COMPREPLY[@]}"')
  grep -qx -- -c <<<"$offered" || fail "$suite: bash offered [$offered] for ticktrack -"
  echo "$suite: installed $(basename "$deb"); -h, start, view, removal, man and completion work"
  cleanup
done
exit $((failures > 0))
