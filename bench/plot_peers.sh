#!/usr/bin/env bash
# Plots hits per second by peer and thread count (log scale) from the
# peers.jsonl that bench/peers.sh wrote: bench/plot_peers.sh RESULTS_DIR OUTPUT.png
# Installs Debian's gnuplot-nox when it is missing.
set -euo pipefail
results=${1:?usage: plot_peers.sh RESULTS_DIR OUTPUT.png}
png=${2:?usage: plot_peers.sh RESULTS_DIR OUTPUT.png}
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v gnuplot >/dev/null 2>&1; then
  source "$here/../.ci/lib.sh"
  dnsr_need gnuplot-nox
fi

data=$(mktemp)
trap 'rm -f "$data"' EXIT
python3 "$here/report.py" --peers-plot "$results" >"$data"
read -r -a columns <<<"$(head -1 "$data" | sed 's/^# peer //')"

plots=()
for i in "${!columns[@]}"; do
  plots+=("'$data' using $((i + 2)):xtic(1) title '${columns[$i]/thr/ thr}'")
done
plot_cmd=$(IFS=,; echo "${plots[*]}")

gnuplot <<GNUPLOT
set terminal pngcairo size 1000,600 font ",11" noenhanced
set output '$png'
set title "Hits on 1000 warm names, lookups per second (all threads together)"
set ylabel 'lookups per second'
set logscale y
set grid ytics mytics
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set key outside right top
plot $plot_cmd
GNUPLOT
echo "wrote $png"
