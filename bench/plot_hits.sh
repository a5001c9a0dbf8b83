#!/usr/bin/env bash
# Plots hit throughput against threads, one line per variant, from the JSON
# that bench_hits wrote: bench/plot_hits.sh RESULTS_DIR OUTPUT.png
# Installs Debian's gnuplot-nox when it is missing.
set -euo pipefail
results=${1:?usage: plot_hits.sh RESULTS_DIR OUTPUT.png}
png=${2:?usage: plot_hits.sh RESULTS_DIR OUTPUT.png}
here=$(cd "$(dirname "$0")" && pwd)

source "$here/plot_lib.sh"

plot_data report.py --plot-data "$results"
header=$(head -1 "$data")
read -r -a columns <<<"${header#\# threads }"
size=$(sed -n 's/.*(M hits\/s, \([0-9]*\) names).*/\1/p' <<<"$header")
columns=("${columns[@]:0:${#columns[@]}-4}")  # drop the "(M hits/s, N names)" words

plots=()
for i in "${!columns[@]}"; do
  width=2
  [ "${columns[$i]}" = library ] && width=4
  plots+=("'$data' using 1:$((i + 2)) with linespoints lw $width pt $((i + 5)) title '${columns[$i]}'")
done
plot_cmd=$(plot_join "${plots[@]}")

gnuplot <<GNUPLOT
$(plot_png 1000 640 "$png")
set title "Cache hits, $size cached names, names picked at random per thread"
set xlabel 'threads'
set ylabel 'million hits per second (all threads together)'
set logscale y
set grid xtics ytics mytics
set key outside right top
set xtics ($(awk 'NR > 1 { printf "%s\"%s\" %s", (n++ ? ", " : ""), $1, $1 }' "$data"))
plot $plot_cmd
GNUPLOT
echo "wrote $png"
