# shellcheck shell=bash
# Shell helpers shared by .ci/run, its steps, examples/quickstart.sh,
# verification/run.sh, the plot and peer scripts in bench/ and the
# namespace scripts in tests/.
# Source it (bash); it sets no shell options of its own.

# dnsr_need PACKAGE...: installs from Debian those of the packages that are
# not installed yet (one apt-get update first, only when something is
# missing). Needs root for that; without root it names what is missing and
# fails.
dnsr_need() {
  local missing=() p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) != 0 ]]; then
    echo "missing Debian packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  echo "== installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# dnsr_private_names WORK RESOLV_CONF_TEXT: for a script already in its own
# mount and network namespaces (unshare -m -n). Makes its mounts private,
# brings loopback up, and binds files written in WORK over /etc/hosts (just
# localhost), /etc/nsswitch.conf (hosts from files and DNS only: other
# services may answer over sockets outside the namespace) and
# /etc/resolv.conf (the text given). A tmpfs over the name-service cache
# daemon's socket folders keeps a daemon outside from answering.
dnsr_private_names() {
  local work=$1 dir
  mount --make-rprivate /
  ip link set lo up
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$work/hosts"
  printf 'hosts: files dns\n' >"$work/nsswitch.conf"
  printf '%s' "$2" >"$work/resolv.conf"
  mount --bind "$work/hosts" /etc/hosts
  mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf
  mount --bind "$work/resolv.conf" /etc/resolv.conf
  for dir in /run/nscd /var/run/nscd; do
    if [[ -d $dir ]] && ! mountpoint -q "$dir"; then mount -t tmpfs tmpfs "$dir"; fi
  done
}

# dnsr_bind FILE TARGET: bind-mounts FILE over TARGET, noted for
# dnsr_unbind_all; fails, noting nothing, when the mount fails.
dnsr_mounted=()
dnsr_bind() { mount --bind "$1" "$2" && dnsr_mounted+=("$2"); }
# dnsr_unbind_all: unmounts what dnsr_bind mounted, last first.
dnsr_unbind_all() {
  local m
  for ((m = ${#dnsr_mounted[@]} - 1; m >= 0; m--)); do umount "${dnsr_mounted[m]}"; done
  dnsr_mounted=()
}
