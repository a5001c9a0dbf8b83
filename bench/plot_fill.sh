#!/usr/bin/env bash
# Plots the wall time per filled name against n, for the library and the LRU
# map, from the JSON that bench_scale wrote: bench/plot_fill.sh RESULTS_DIR OUTPUT.png
# A fill that did not finish has no point. Installs Debian's gnuplot-nox when
# it is missing.
set -euo pipefail
results=${1:?usage: plot_fill.sh RESULTS_DIR OUTPUT.png}
png=${2:?usage: plot_fill.sh RESULTS_DIR OUTPUT.png}
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v gnuplot >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  dpkg -s gnuplot-nox >/dev/null 2>&1 || {
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends gnuplot-nox
  }
fi

data=$(mktemp)
trap 'rm -f "$data"' EXIT
python3 "$here/scale_report.py" --plot-data "$results" >"$data"
cap=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["context"]["cap_seconds"])' \
  "$results/scale.json")
threads=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["context"]["threads"])' \
  "$results/scale.json")

gnuplot <<GNUPLOT
set terminal pngcairo size 1000,640 font ",11" noenhanced
set output '$png'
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
plot '$data' using 1:2 with linespoints lw 4 pt 7 lc rgb '#9400d3' title 'library', \
     '$data' using 1:4 with points pt 9 ps 2 lc rgb '#9400d3' title 'library, stopped after $cap s: cost so far (a lower bound)', \
     '$data' using 1:3 with linespoints lw 2 pt 5 lc rgb '#009e73' title 'lru-map (mutex + unordered_map + list)'
GNUPLOT
echo "wrote $png"
