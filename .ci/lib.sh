# shellcheck shell=bash
# Shell helpers shared by .ci/run, its steps, examples/quickstart.sh,
# verification/run.sh and the plot scripts in bench/.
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
