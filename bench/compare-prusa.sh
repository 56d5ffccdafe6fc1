#!/bin/sh
# Side-by-side wall time and peak memory of our slicing (slice_bench: read, sort, slice, render,
# write PNG layers) and PrusaSlicer's SLA export on the same STL, for the same screen: 3840 × 2400
# pixels of 35 µm, 50 µm layers, anti-aliasing on, no supports, pad or hollowing.
# Runs the two alternately RUNS times and prints the medians.
#
#   bench/compare-prusa.sh [model.stl]      (default: slice_bench's million-triangle sphere)
#   BUILD=build-dir RUNS=5 bench/compare-prusa.sh
# Needs prusa-slicer (Debian package prusa-slicer) and /usr/bin/time (package time).
set -eu
BUILD=${BUILD:-build}
RUNS=${RUNS:-5}
BENCH="$BUILD/bench/slice_bench"
[ -x "$BENCH" ] || { echo "build $BENCH first" >&2; exit 1; }
command -v prusa-slicer >/dev/null || { echo "prusa-slicer is not installed" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

MODEL=${1:-${TMPDIR:-/tmp}/lumenvat_bench_sphere_1m_v3.stl}
# slice_bench writes its default model on first use.
[ -f "$MODEL" ] || "$BENCH" >/dev/null 2>&1
[ -f "$MODEL" ] || { echo "no model at $MODEL" >&2; exit 1; }

cat >"$WORK/sla.ini" <<'INI'
printer_technology = SLA
display_orientation = landscape
display_pixels_x = 3840
display_pixels_y = 2400
display_width = 134.4
display_height = 84
display_mirror_x = 0
display_mirror_y = 0
bed_shape = 0x0,134.4x0,134.4x84,0x84
max_print_height = 150
gamma_correction = 1
layer_height = 0.05
initial_layer_height = 0.05
faded_layers = 10
exposure_time = 10
initial_exposure_time = 15
supports_enable = 0
support_object_elevation = 0
pad_enable = 0
pad_around_object = 0
hollowing_enable = 0
slicing_mode = regular
slice_closing_radius = 0.049
absolute_correction = 0
elefant_foot_compensation = 0
relative_correction = 1,1
relative_correction_x = 1
relative_correction_y = 1
relative_correction_z = 1
material_correction = 1,1,1
material_correction_x = 1
material_correction_y = 1
material_correction_z = 1
thumbnails =
output_filename_format = [input_filename_base].sl1
INI

# Prints "wall_seconds peak_KiB" of one command.
measure() {
  /usr/bin/time -f '%e %M' -o "$WORK/t" "$@" >/dev/null 2>&1
  cat "$WORK/t"
}

i=0
while [ "$i" -lt "$RUNS" ]; do
  SLICE_BENCH_STL="$MODEL" measure "$BENCH" >>"$WORK/ours"
  measure prusa-slicer --load "$WORK/sla.ini" --export-sla -o "$WORK/out.sl1" "$MODEL" >>"$WORK/prusa"
  i=$((i + 1))
done

median() {  # column $2 of file $1
  cut -d' ' -f"$2" "$1" | sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'
}
ow=$(median "$WORK/ours" 1); om=$(median "$WORK/ours" 2)
pw=$(median "$WORK/prusa" 1); pm=$(median "$WORK/prusa" 2)
echo "model: $MODEL ($(stat -c %s "$MODEL") bytes), $RUNS runs each, alternating"
echo "ours:  wall ${ow} s, peak $((om / 1024)) MiB   (runs: $(cut -d' ' -f1 "$WORK/ours" | tr '\n' ' '))"
echo "prusa: wall ${pw} s, peak $((pm / 1024)) MiB   (runs: $(cut -d' ' -f1 "$WORK/prusa" | tr '\n' ' '))"
awk -v o="$ow" -v p="$pw" -v om="$om" -v pm="$pm" \
  'BEGIN { printf "speed-up %.2fx, memory ratio ours/prusa %.2f\n", p / o, om / pm }'
