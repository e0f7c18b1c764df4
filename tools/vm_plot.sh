#!/usr/bin/env bash
# Draws a VM check's run: the guest clock's offset against the reference
# over time, as the independent probe measured it, with chronark's own
# ensemble lines as points.
#
#   tools/vm_plot.sh KEEPDIR OUT.png
#
# KEEPDIR is what `tests/vm/run.sh --keep KEEPDIR` left (probes, lines,
# run.report). Time runs from chronark's start on the guest's
# CLOCK_MONOTONIC_RAW, which the clock under test cannot move.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: tools/vm_plot.sh KEEPDIR OUT.png" >&2
  exit 2
fi
keep=$1
out=$2
for f in probes lines run.report; do
  [ -s "$keep/$f" ] || { echo "vm_plot: $keep/$f is missing or empty (make it with tests/vm/run.sh --keep $keep)" >&2; exit 1; }
done
command -v gnuplot >/dev/null || { echo "vm_plot: gnuplot is not installed (bash tools/setup.sh installs gnuplot-nox)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/chronark-vmplot-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
start=$(sed -n 's/^@@ RESULT start_raw \([0-9.]*\).*/\1/p' "$keep/run.report" | head -n 1)
stop=$(sed -n 's/^@@ RESULT stop_raw \([0-9.]*\).*/\1/p' "$keep/run.report" | head -n 1)
[ -n "$start" ] && [ -n "$stop" ] || { echo "vm_plot: $keep/run.report names no start or stop" >&2; exit 1; }
kernel=$(sed -n 's/^@@ RESULT kernel \(.*\)/\1/p' "$keep/run.report" | head -n 1)

# Seconds since the start and offsets in ms; no-reply lines are dropped.
awk -v s="$start" -v e="$stop" 'NF == 3 && $1 <= e { printf "%.3f %.3f\n", $1 - s, $2 * 1000 }' \
  "$keep/probes" >"$tmp/probes"
awk -v s="$start" '/Ensemble µ =/ {
    for (i = 1; i <= NF; i++) if ($i == "=" && $(i - 1) == "µ") { v = $(i + 1); sub(",", "", v) }
    printf "%.3f %.3f\n", $1 - s, v * 1000 }' "$keep/lines" >"$tmp/ensemble"
[ -s "$tmp/probes" ] || { echo "vm_plot: no probe exchanges in $keep/probes" >&2; exit 1; }
run=$(awk -v s="$start" -v e="$stop" 'BEGIN { printf "%.0f", e - s }')

gnuplot <<EOF
set terminal pngcairo size 900,620 font "DejaVu Sans,10"
set output "$out"
set multiplot layout 2,1 title "chronark on a VM's system clock (kernel $kernel, TCG): start 3.7 s behind, kernel frequency +50 ppm" font ",11"
set grid
set key top right
set xrange [-5:$run + 5]
set ylabel "offset (s)"
set format y "%+.1f"
set xlabel ""
plot "$tmp/probes" using 1:(\$2/1000) with lines lw 1.5 lc rgb "#1f77b4" title "probe: reference − guest clock", \
     "$tmp/ensemble" using 1:(\$2/1000) with points pt 7 ps 0.5 lc rgb "#d62728" title "chronark's ensemble µ"
set ylabel "offset (ms)"
set format y "%+.0f"
set yrange [-150:150]
set xlabel "seconds since chronark started (guest CLOCK\\\\_MONOTONIC\\\\_RAW)"
set object 1 rect from $run - 60, -40 to $run, 40 fc rgb "#2ca02c" fs transparent solid 0.12 noborder
plot "$tmp/probes" using 1:2 with lines lw 1.2 lc rgb "#1f77b4" title "probe (ms)", \
     "$tmp/ensemble" using 1:2 with points pt 7 ps 0.5 lc rgb "#d62728" title "ensemble µ (ms)", \
     40 with lines dt 2 lc rgb "#2ca02c" title "±40 ms over the last minute", -40 with lines dt 2 lc rgb "#2ca02c" notitle
unset multiplot
EOF
echo "vm_plot: wrote $out"
