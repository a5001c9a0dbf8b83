#!/usr/bin/env bash
# Plots hits per second by peer and thread count (log scale) from the
# peers.jsonl that bench/peers.sh wrote: bench/plot_peers.sh RESULTS_DIR OUTPUT.png
# Installs Debian's gnuplot-nox when it is missing.
set -euo pipefail
results=${1:?usage: plot_peers.sh RESULTS_DIR OUTPUT.png}
png=${2:?usage: plot_peers.sh RESULTS_DIR OUTPUT.png}
here=$(cd "$(dirname "$0")" && pwd)

source "$here/plot_lib.sh"

plot_data report.py --peers-plot "$results"
read -r -a columns <<<"$(head -1 "$data" | sed 's/^# peer //')"

plots=()
for i in "${!columns[@]}"; do
  plots+=("'$data' using $((i + 2)):xtic(1) title '${columns[$i]/thr/ thr}'")
done
plot_cmd=$(plot_join "${plots[@]}")
# The log axis starts a decade below the smallest bar, so that every bar,
# the smallest included, has a visible height.
floor=$(awk '!/^#/ { for (i = 2; i <= NF; i++) if ($i != "NaN" && (min == "" || $i + 0 < min)) min = $i + 0 }
  END { e = int(log(min) / log(10)); if (10 ^ e > min) e--; printf "%g", 10 ^ (e - 1) }' "$data")

gnuplot <<GNUPLOT
$(plot_png 1000 600 "$png")
set title "Hits on 1000 warm names, lookups per second (all threads together)"
set ylabel 'lookups per second'
set logscale y
set yrange [$floor:*]
set grid ytics mytics
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set key outside right top
plot $plot_cmd
GNUPLOT
echo "wrote $png"
