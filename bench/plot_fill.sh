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
set key left top
set xtics ($(awk 'NR > 1 { printf "%s\"%dk\" %s", (n++ ? ", " : ""), $1 / 1024, $1 }' "$data"))
plot '$data' using 1:2 with linespoints lw 4 pt 7 title 'library', \
     '$data' using 1:3 with linespoints lw 2 pt 5 title 'lru-map (mutex + unordered_map + list)'
GNUPLOT
echo "wrote $png"
