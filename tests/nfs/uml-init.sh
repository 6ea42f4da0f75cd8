#!/bin/sh
# The first process of the user-mode kernel that tests/nfs/nfs_test.sh
# boots, its root the host's file system, read-only. It serves a tmpfs over
# NFS and mounts it from two network namespaces of its own, each with a
# veth, an address that exists only in this kernel and a host name of its
# own: two client identities on the server, two machines. It shows that a
# flock through one mount holds off the other (and which mounts keep flock
# to one machine), then runs the NFS tests with the two machines named in
# TICKTRACK_NFS, and powers off.
#
# TT_SCRATCH, from the kernel's command line, is the host directory that
# the run shares with it: env (settings to read), setup.log, tests.log and
# status (written here).
#
# Run as "uml-init.sh machine N" inside machine N's namespaces: mounts the
# export there and stays as the process whose namespaces the tests enter.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
here=$(dirname "$0")

# Machine N reaches the server at 10.99.N.1 and is 10.99.N.2.
export=/srv/export
# The mounts each machine makes: name, path, options, and whether a flock
# through it must hold off the other machine. The last two ask the client
# to keep flock to itself: NFSv4 drops that option, NFSv3 does so. NFSv4
# sees the export as its root (fsid=0: the root of this kernel's own tree
# is the host's, which cannot be exported), NFSv3 by its path.
mounts="v4 / vers=4.2 held
v3 $export vers=3 held
v4local / vers=4.2,local_lock=flock,nosharecache held
v3local $export vers=3,local_lock=flock,nosharecache free"

fail() {
  echo "setup failed: $*"
  exit 1
}

# Polls (every 0.1 s) until the command holds, for seconds at most.
waitFor() {
  seconds=$1
  shift
  tries=$((seconds * 10))
  while ! "$@"; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep 0.1
  done
}

# Machine N: its own /run and lock-service state, rpcbind and rpc.statd
# (the NFSv3 lock service, which the kernel's lockd asks), then the mounts.
machine() {
  n=$1
  echo "machine$n" >/proc/sys/kernel/hostname
  mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/lib/nfs || fail "tmpfs"
  mkdir -p /run/rpcbind /var/lib/nfs/sm /var/lib/nfs/sm.bak
  chown statd /var/lib/nfs/sm /var/lib/nfs/sm.bak
  rpcbind -w || fail "rpcbind on machine $n"
  rpc.statd --no-notify || fail "rpc.statd on machine $n"
  echo "$mounts" | while read -r name path options expected; do
    mkdir -p "/srv/machine$n/$name"
    timeout 60 mount -t nfs -o "$options" "10.99.$n.1:$path" "/srv/machine$n/$name" ||
      fail "mount $name on machine $n"
  done || exit 1
  if [ -e /tmp/samba ]; then
    mountSmb "$n" || echo "no SMB mount on machine $n"
  fi
  grep -E " (nfs|nfs4|cifs) " /proc/mounts | sed "s/^/machine$n: /"
  echo $$ >"/tmp/machine$n.pid"
  exec sleep 100000
}

# Samba serving the export too, in the server's namespaces, with the
# account root of its own password database; every state directory in
# /run, as the root file system is read-only here. Without leases and
# oplocks: with them (Samba's default) the server makes a command of one
# machine wait while it breaks the other machine's cache of a file, for
# tens of seconds at a time, which a burst from two machines meets again
# and again.
startSamba() {
  mkdir -p /run/samba/private /run/samba/lock /run/samba/state /run/samba/cache
  cat >/run/samba/smb.conf <<END
[global]
  server role = standalone server
  disable netbios = yes
  smb ports = 445
  private dir = /run/samba/private
  lock directory = /run/samba/lock
  state directory = /run/samba/state
  cache directory = /run/samba/cache
  pid directory = /run/samba
  ncalrpc dir = /run/samba/ncalrpc
  log file = /run/samba/log.%m
  passdb backend = tdbsam:/run/samba/private/passdb.tdb
  load printers = no
  smb2 leases = no
  oplocks = no
  kernel oplocks = no
  printing = bsd
  printcap name = /dev/null
[export]
  path = $export
  read only = no
END
  printf 'ticktrack\nticktrack\n' | smbpasswd -c /run/samba/smb.conf -s -a root >/dev/null ||
    return 1
  smbd -D -s /run/samba/smb.conf || return 1
  waitFor 30 sh -c 'ss -ltn | grep -q ":445 "'
}

# Machine N's SMB mount of the export, SMB 3.1.1 with default options, at
# /srv/machineN/smb.
mountSmb() {
  n=$1
  mkdir -p "/srv/machine$n/smb"
  timeout 60 mount -t cifs "//10.99.$n.1/export" "/srv/machine$n/smb" \
    -o username=root,password=ticktrack,vers=3.1.1
}

# Runs a command in machine N's namespaces.
on() {
  n=$1
  shift
  nsenter -t "$(cat "/tmp/machine$n.pid")" -n -m -u "$@"
}

# Whether, while machine 1 holds a flock on a file through mount name,
# machine 2 is held off it ("held") or not ("free"), as expected; then
# checks that machine 2 gets the lock once it is let go.
flockAcross() {
  name=$1
  expected=$2
  file=probe-$name
  rm -f /tmp/held /tmp/release
  on 1 flock -w 60 "/srv/machine1/$name/$file" \
    sh -c 'touch /tmp/held; while [ ! -e /tmp/release ]; do sleep 0.1; done' &
  holder=$!
  waitFor 60 test -e /tmp/held || fail "machine 1 cannot flock through $name"
  if on 2 flock -n "/srv/machine2/$name/$file" true; then seen=free; else seen=held; fi
  echo "flock through $name: $seen"
  [ $seen = "$expected" ] || fail "flock through $name: $seen, not $expected"
  touch /tmp/release
  wait $holder
  on 2 flock -w 30 "/srv/machine2/$name/$file" true || fail "machine 2 cannot flock through $name"
  rm -f "$export/$file"
}

setUp() {
  # The kernel's modules, where modprobe looks for them.
  mkdir -p /run/modules/lib/modules
  ln -s "/usr/lib/uml/modules/$(uname -r)" "/run/modules/lib/modules/$(uname -r)"
  for m in veth nfsd nfsv3 nfsv4; do modprobe -d /run/modules $m || fail "modprobe $m"; done
  # Modules the kernel asks for itself (SMB's ciphers) come from there too.
  printf '#!/bin/sh\nexec modprobe -d /run/modules "$@"\n' >/run/modprobe
  chmod +x /run/modprobe
  echo /run/modprobe >/proc/sys/kernel/modprobe
  # SMB and the queueing that drops a machine's replies are for some tests
  # only: without them those tests skip, saying why.
  modprobe -d /run/modules sch_netem || echo "no sch_netem"

  # The server, in this kernel's first network namespace. A grace period
  # (in which no lock is granted) of 10 s, the least there is.
  ip link set lo up
  mkdir -p $export /var/lib/nfs/sm /var/lib/nfs/sm.bak /var/lib/nfs/v4recovery /run/rpcbind
  touch /var/lib/nfs/etab /var/lib/nfs/rmtab
  chown statd /var/lib/nfs/sm /var/lib/nfs/sm.bak
  mount -t tmpfs tmpfs $export || fail "tmpfs export"
  rpcbind -w || fail "rpcbind"
  rpc.statd --no-notify || fail "rpc.statd"
  mount -t nfsd nfsd /proc/fs/nfsd || fail "nfsd file system"
  echo 10 >/proc/fs/nfsd/nfsv4leasetime
  echo 10 >/proc/fs/nfsd/nfsv4gracetime
  echo 10 >/proc/sys/fs/nfs/nlm_grace_period
  exportfs -o rw,sync,no_subtree_check,no_root_squash,fsid=0 "*:$export" || fail "exportfs"
  rpc.mountd 2>/dev/null || fail "rpc.mountd" # (it finds no IPv6 here, and says so)
  rpc.nfsd 8 || fail "rpc.nfsd"
  echo "nfsd versions: $(cat /proc/fs/nfsd/versions)"
  if command -v smbd >/dev/null && command -v mount.cifs >/dev/null &&
    modprobe -d /run/modules cifs; then
    if startSamba; then touch /tmp/samba; else echo "Samba did not start"; fi
  else
    echo "no SMB: smbd (samba), mount.cifs (cifs-utils) or the cifs module is missing"
  fi

  # The machines: a network namespace each, joined to this one by a veth
  # pair, with a mount and UTS namespace of their own.
  for n in 1 2; do
    ip netns add "net$n" &&
      ip link add "server$n" type veth peer name "machine$n" &&
      ip link set "machine$n" netns "net$n" &&
      ip addr add "10.99.$n.1/24" dev "server$n" &&
      ip link set "server$n" up &&
      ip -n "net$n" link set lo up &&
      ip -n "net$n" addr add "10.99.$n.2/24" dev "machine$n" &&
      ip -n "net$n" link set "machine$n" up || fail "network of machine $n"
    ip netns exec "net$n" unshare --mount --uts --propagation private "$0" machine $n \
      >"/tmp/machine$n.log" 2>&1 &
  done
  for n in 1 2; do
    # Until it is ready or has given up.
    waitFor 120 sh -c "test -s /tmp/machine$n.pid || grep -q 'setup failed' /tmp/machine$n.log"
    if [ ! -s "/tmp/machine$n.pid" ]; then
      cat "/tmp/machine$n.log"
      fail "machine $n did not mount the export"
    fi
    cat "/tmp/machine$n.log"
  done
  # Different machines to the server: two NFSv4 clients.
  ls /proc/fs/nfsd/clients | sed 's/^/nfsd client /'

  echo "$mounts" | while read -r name path options expected; do
    flockAcross "$name" "$expected" || exit 1
  done
}

runTests() {
  # The settings the host passed (the tests to run, the shim to use).
  . "$TT_SCRATCH/env"
  export TICKTRACK_NFS="$(cat /tmp/machine1.pid) $(cat /tmp/machine2.pid)"
  cd /tmp && timeout "$TT_TEST_SECONDS" "$TT_TESTS" --gtest_color=no $TT_GTEST_ARGS
}

if [ "$1" = machine ]; then
  machine "$2"
  exit 1
fi

# The first process: whatever happens, the kernel powers off.
(
  sleep "${TT_SECONDS:-600}"
  echo "the user-mode kernel ran out of time" >>"$TT_SCRATCH/setup.log"
  echo o >/proc/sysrq-trigger
) &
mount -t proc proc /proc
mount -t sysfs sys /sys
# The host's /tmp stays in sight under /run, so that a checkout there (as
# mktemp -d gives) is bound back once /tmp is this kernel's own: the
# directories of this script and of the test binary, which holds the
# program and the shims beside it.
mount -t tmpfs tmpfs /run
mkdir /run/host-tmp && mount --bind /tmp /run/host-tmp
tests=$(sed -n "s/^TT_TESTS='\(.*\)'\$/\1/p" "$TT_SCRATCH/env")
for d in /tmp /srv /var/lib/nfs; do mount -t tmpfs tmpfs $d; done
for p in "$here" "$(dirname "$tests")"; do
  case $p in
    /tmp/*)
      top=${p#/tmp/}
      top=${top%%/*}
      [ -d "/tmp/$top" ] || { mkdir "/tmp/$top" && mount --bind "/run/host-tmp/$top" "/tmp/$top"; }
      ;;
  esac
done
# The scratch directory, the one place on the host that this kernel writes.
# Kernels from 6.5 on take the host's path as hostfs=PATH, older ones as the
# whole option string.
mkdir -p "$TT_SCRATCH"
mount -t hostfs -o "hostfs=$TT_SCRATCH" none "$TT_SCRATCH" 2>/dev/null ||
  mount -t hostfs -o "$TT_SCRATCH" none "$TT_SCRATCH"
if (setUp) >"$TT_SCRATCH/setup.log" 2>&1; then
  echo ready >>"$TT_SCRATCH/setup.log"
  runTests >"$TT_SCRATCH/tests.log" 2>&1
  echo $? >"$TT_SCRATCH/status"
fi
sync
echo o >/proc/sysrq-trigger
sleep 60
