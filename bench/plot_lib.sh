# shellcheck shell=bash
# Set-up shared by the plot scripts in bench/. Source it after setting `here`
# to bench/; it sets no shell options of its own.

# plot_data SCRIPT ARGS...: installs Debian's gnuplot-nox when gnuplot is
# missing, then writes what `python3 bench/SCRIPT ARGS...` prints to a
# temporary file named by $data, removed when the shell exits.
plot_data() {
  if ! command -v gnuplot >/dev/null 2>&1; then
    # shellcheck disable=SC2154  # `here` is set by the sourcing script
    source "$here/../.ci/lib.sh"
    dnsr_need gnuplot-nox
  fi
  data=$(mktemp)
  trap 'rm -f "$data"' EXIT
  python3 "$here/$1" "${@:2}" >"$data"
}

# plot_join CLAUSE...: the clauses of one gnuplot `plot`, comma-separated.
plot_join() {
  local IFS=,
  echo "$*"
}

# plot_png WIDTH HEIGHT PNG: the gnuplot lines that send the plot to PNG.
plot_png() {
  printf "set terminal pngcairo size %s,%s font \",11\" noenhanced\nset output '%s'\n" "$1" "$2" "$3"
}
