#!/usr/bin/env bash
# Draws the discipline simulation's run of the VM check's case (AT chip,
# the clock 3.7 s behind and 50 ppm fast): the true offset at each cycle's
# start over the first 20 minutes, and over the whole run in ms with the
# 16 ms band.
#
#   tools/sim_plot.sh BUILD_DIR OUT.png [HOURS] [SEED]     (defaults 48, 20260101)
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 4 ]; then
  echo "usage: tools/sim_plot.sh BUILD_DIR OUT.png [HOURS] [SEED]" >&2
  exit 2
fi
sim=$1/bench/discipline_sim
out=$2
hours=${3:-48}
seed=${4:-20260101}
[ -x "$sim" ] || { echo "sim_plot: $sim is missing (build the tree first)" >&2; exit 1; }
command -v gnuplot >/dev/null || { echo "sim_plot: gnuplot is not installed (bash tools/setup.sh installs gnuplot-nox)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/chronark-simplot-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
summary=$("$sim" --trace "$tmp/trace" "$hours" "$seed")
echo "$summary"

gnuplot <<GNUPLOT
set terminal pngcairo size 900,620 font "DejaVu Sans,10"
set output "$out"
set multiplot layout 2,1 title "discipline simulation (AT chip, manual clock): start 3.7 s behind, clock 50 ppm fast, seed $seed" font ",11"
set grid
set key top right
set xrange [0:20]
set xlabel "minutes"
set ylabel "offset (s)"
set format y "%+.1f"
plot "$tmp/trace" using (\$1/60):2 with linespoints pt 7 ps 0.5 lw 1.5 lc rgb "#1f77b4" title "true offset at each cycle's start"
set xrange [0:$hours]
set xlabel "hours"
set ylabel "offset (ms)"
set format y "%+.0f"
set yrange [-60:60]
plot "$tmp/trace" using (\$1/3600):(\$2*1000) with linespoints pt 7 ps 0.3 lw 1 lc rgb "#1f77b4" title "true offset (ms)", \
     16 with lines dt 2 lc rgb "#2ca02c" title "±16 ms", -16 with lines dt 2 lc rgb "#2ca02c" notitle
unset multiplot
GNUPLOT
echo "wrote $out"
