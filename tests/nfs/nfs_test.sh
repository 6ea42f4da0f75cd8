#!/usr/bin/env bash
# The NFS tests: boots a user-mode Linux kernel (Debian's user-mode-linux)
# as a process, its root the host's file system read-only and its first
# process tests/nfs/uml-init.sh, which serves NFS inside it to two machines
# of its own and runs the test binary given (nfs_tests) there. Its network
# is its own: the kernel has no device that reaches the host's.
# Usage: nfs_test.sh NFS_TESTS [GTEST_ARGS...]
# Exits 77 (skipped), saying why, where the kernel or a piece is missing or
# the kernel cannot boot here.
set -uo pipefail
tests=$(realpath "$1")
shift
here=$(cd "$(dirname "$0")" && pwd)
kernel=/usr/bin/linux.uml

skip() {
  echo "SKIP: $*"
  exit 77
}

[[ $(id -u) -eq 0 ]] || skip "needs root: the kernel's NFS server and mounts run as its root"
[[ -x $kernel ]] || skip "no $kernel (Debian's user-mode-linux)"
[[ -d /usr/lib/uml/modules ]] || skip "no modules of the user-mode kernel"
for tool in rpcbind rpc.statd rpc.mountd rpc.nfsd exportfs mount.nfs modprobe ip nsenter unshare \
  flock setsid timeout; do
  command -v "$tool" >/dev/null || skip "no $tool (nfs-kernel-server, nfs-common, kmod, iproute2)"
done
[[ -x $tests ]] || { echo "no test binary $tests"; exit 1; }

scratch=$(mktemp -d /tmp/ticktrack-nfs-XXXXXX)
kernelPid=
cleanUp() {
  # The kernel, its helper processes and every process it runs on the host
  # are in the session it was started in.
  [[ -n $kernelPid ]] && kill -KILL -- "-$kernelPid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanUp EXIT
trap 'exit 1' INT TERM

# What the tests inside may take; the kernel is given a minute more, and
# the host's timeout half a minute past that.
testSeconds=${TICKTRACK_NFS_SECONDS:-420}
{
  echo "TT_TESTS='$tests'"
  echo "TT_TEST_SECONDS=$testSeconds"
  printf "TT_GTEST_ARGS='%s'\n" "$*"
  for name in TICKTRACK_FAULT_SHIM; do
    [[ -n ${!name:-} ]] && echo "export $name='${!name}'"
  done
  [[ -n ${TICKTRACK_SHIM_USERS:-} ]] && echo "export TICKTRACK_SHIM_USERS='$scratch/shim-users'"
} >"$scratch/env"

# Its memory is a file in TMPDIR; uml_dir holds its control socket.
TMPDIR=$scratch setsid timeout --kill-after=10 $((testSeconds + 90)) \
  "$kernel" mem=1024M umid=ticktrack-nfs uml_dir="$scratch" \
  rootfstype=hostfs rootflags=/ ro init="$here/uml-init.sh" \
  TT_SCRATCH="$scratch" TT_SECONDS=$((testSeconds + 60)) \
  con=null con0=null,fd:1 </dev/null >"$scratch/console.log" 2>&1 &
kernelPid=$!
wait $kernelPid
kernelStatus=$?

if ! grep -q "as init process" "$scratch/console.log"; then
  echo "The user-mode kernel did not boot (status $kernelStatus):"
  tail -n 30 "$scratch/console.log"
  skip "the user-mode kernel cannot boot here"
fi
echo "== NFS set-up inside the user-mode kernel"
cat "$scratch/setup.log" 2>/dev/null
if [[ ! -f $scratch/status ]]; then
  echo "== the kernel's console"
  tail -n 60 "$scratch/console.log"
  echo "the tests did not run (kernel status $kernelStatus)"
  exit 1
fi
echo "== tests"
cat "$scratch/tests.log"
# ctest knows this as one test, NfsTest: it preloads the fault shim when
# any test inside did.
if [[ -n ${TICKTRACK_SHIM_USERS:-} && -s $scratch/shim-users ]]; then
  echo "NfsTest" >>"$TICKTRACK_SHIM_USERS"
fi
exit "$(cat "$scratch/status")"
