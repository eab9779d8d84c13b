# shellcheck shell=bash
# Minimal Debian 12 trees made with debootstrap, for the tests that need a fresh system
# (scripts/test-package, scripts/test-fresh). Sourced; needs root.
#
#   debian_tree_base CACHE NAME [PACKAGE,...]
#       Makes a minbase bookworm tree with the extra packages once, in CACHE/NAME, and keeps it
#       (CACHE/NAME.done marks it finished); its debootstrap log is CACHE/NAME.log.
#   debian_tree_copy CACHE NAME TREE
#       Replaces TREE by a fresh copy of that tree, whose apt reaches the Debian mirror the way
#       this machine's apt does (debian_tree_mirror, the same Acquire settings).
#   debian_tree_mount TREE, debian_tree_umount TREE
#       Mounts (and unmounts) /proc, /sys and /dev in TREE for chroot. Call them inside a mount
#       namespace of its own (unshare -m --propagation private), so that the mounts end with it.
#
# The mirror is the first address of this machine's apt sources that ends in /debian (deb
# lines and deb822 URIs: alike), else deb.debian.org; MERCHANT_DEBIAN_MIRROR overrides it.
# Its -security sibling is used too when this machine's sources name one.

debian_tree_sources() {
  { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
      /etc/apt/sources.list.d/*.sources 2>/dev/null || true; } | grep -v '^[[:space:]]*#'
}

# The first source address whose path ends in SUFFIX ("/debian", "/debian-security").
debian_tree_source_address() {  # suffix
  debian_tree_sources | awk -v suffix="$1" '{
    for (i = 1; i <= NF; i++) {
      address = $i
      sub(/\/$/, "", address)
      tail = substr(address, length(address) - length(suffix) + 1)
      if (address ~ /^https?:\/\// && tail == suffix) {
        print address
        exit
      }
    }
  }'
}

debian_tree_mirror() {
  local mirror=${MERCHANT_DEBIAN_MIRROR:-$(debian_tree_source_address /debian)}
  echo "${mirror:-http://deb.debian.org/debian}"
}

debian_tree_base() {  # cache, name, [packages]
  local cache=$1 name=$2 include=${3:-}
  [ -f "$cache/$name.done" ] && return 0
  local mirror
  mirror=$(debian_tree_mirror)
  echo "debootstrap bookworm${include:+ with $include} from $mirror (once, kept in $cache/$name)"
  mkdir -p "$cache"
  rm -rf "${cache:?}/$name"
  if ! debootstrap --variant=minbase ${include:+"--include=$include"} bookworm "$cache/$name" \
      "$mirror" >"$cache/$name.log" 2>&1; then
    tail -n 20 "$cache/$name.log" >&2
    echo "debootstrap failed; its log: $cache/$name.log" >&2
    return 1
  fi
  touch "$cache/$name.done"
}

debian_tree_copy() {  # cache, name, tree
  local cache=$1 name=$2 tree=$3 mirror security
  mirror=$(debian_tree_mirror)
  security=$(debian_tree_source_address /debian-security)
  rm -rf "$tree"
  mkdir -p "$(dirname "$tree")"
  cp -a "$cache/$name" "$tree"
  {
    printf 'deb %s bookworm main\ndeb %s bookworm-updates main\n' "$mirror" "$mirror"
    [ -z "$security" ] || printf 'deb %s bookworm-security main\n' "$security"
  } >"$tree/etc/apt/sources.list"
  # What this machine's apt is told about its sources (a mirror of a fixed date has a Release
  # file past its Valid-Until, for example).
  apt-config dump 2>/dev/null | grep -E '^Acquire::Check-(Valid-Until|Date) ' \
    >"$tree/etc/apt/apt.conf.d/50host-acquire" || true
  cp /etc/resolv.conf "$tree/etc/resolv.conf"
}

# The tree is bound onto itself first: its root is then a mount point, as a system's root is,
# so that unshare -m inside can make it private.
debian_tree_mount() {  # tree
  local tree=$1
  mount --bind "$tree" "$tree"
  mount -t proc proc "$tree/proc"
  mount --rbind /sys "$tree/sys"
  mount --rbind /dev "$tree/dev"
}

debian_tree_umount() {  # tree
  umount -R "$1"
}
