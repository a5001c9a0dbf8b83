#!/usr/bin/env bash
# Plots the wall time per filled name against n, for the library and the LRU
# map, from the JSON that bench_scale wrote, with the library of an earlier
# run beside them when BEFORE_DIR is given:
#   bench/plot_fill.sh RESULTS_DIR OUTPUT.png [BEFORE_DIR]
# A fill stopped at its cap is drawn as the cost per name so far (a lower
# bound). Installs Debian's gnuplot-nox when it is missing.
set -euo pipefail
usage="usage: plot_fill.sh RESULTS_DIR OUTPUT.png [BEFORE_DIR]"
results=${1:?$usage}
png=${2:?$usage}
before=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

source "$here/plot_lib.sh"

plot_data scale_report.py --plot-data "$results" ${before:+"$before"}
context() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["context"][sys.argv[2]])' "$@"
}
threads=$(context "$results/scale.json" threads)

# One plot clause per column that has a point.
has_points() { awk -v c="$1" 'NR > 1 && $c != "?" { found = 1 } END { exit !found }' "$data"; }
clauses=()
add() {  # column, style, title
  if has_points "$1"; then clauses+=("'$data' using 1:$1 $2 title '$3'"); fi
}
lib='#9400d3' lru='#009e73' old='#e69f00'
add 2 "with linespoints lw 4 pt 7 lc rgb '$lib'" 'library'
add 4 "with points pt 9 ps 2 lc rgb '$lib'" \
  "library, stopped after $(context "$results/scale.json" cap_seconds) s: cost so far (a lower bound)"
add 3 "with linespoints lw 2 pt 5 lc rgb '$lru'" 'lru-map (mutex + unordered_map + list)'
if [ -n "$before" ]; then
  cap=$(context "$before/scale.json" cap_seconds)
  add 5 "with linespoints lw 2 dt 2 pt 6 lc rgb '$old'" 'library before the rework'
  add 6 "with points pt 8 ps 2 lc rgb '$old'" \
    "library before the rework, stopped after $cap s: cost so far (a lower bound)"
fi
plot_cmd=$(plot_join "${clauses[@]}")

gnuplot <<GNUPLOT
$(plot_png 1000 680 "$png")
set title "Filling an empty cache of limit n with n distinct names, $threads threads"
set xlabel 'n (names)'
set ylabel 'wall time per name (ns, log scale)'
set logscale xy
set datafile missing '?'
set grid xtics ytics mytics
set key below
set xtics ($(awk 'NR > 1 { label = $1 >= 1048576 ? sprintf("%gM", $1 / 1048576) : sprintf("%gk", $1 / 1024)
                            printf "%s\"%s\" %s", (n++ ? ", " : ""), label, $1 }' "$data"))
set xrange [$(awk 'NR == 2 { printf "%g", $1 / 1.5 }' "$data"):$(awk 'END { printf "%g", $1 * 1.5 }' "$data")]
plot $plot_cmd
GNUPLOT
echo "wrote $png"
