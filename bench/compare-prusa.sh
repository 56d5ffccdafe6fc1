#!/bin/sh
# Side-by-side wall time and peak memory of vatslice (read, slice, draw, write every PNG layer of
# the plate) and PrusaSlicer's SLA export on the same STL files: 3840 × 2400 pixels of 35 µm,
# 50 µm layers, anti-aliasing on, no supports, pad or hollowing. The two run alternately RUNS
# times per model and the medians are printed. Then vatslice alone on the 12K (11520 × 5120) and
# 16K (15120 × 6230) screens of 19 µm: layers a second and peak memory.
#
#   bench/compare-prusa.sh [model.stl ...]   (default: slice_bench's million-triangle sphere)
#   BUILD=build-dir RUNS=5 SCREENS="12k 16k" PRUSA=0 bench/compare-prusa.sh
# PRUSA=0 skips the peer (vatslice only). Needs prusa-slicer (Debian package prusa-slicer) and
# /usr/bin/time (package time); openscad makes STL files of .scad models beforehand.
set -eu
BUILD=${BUILD:-build}
RUNS=${RUNS:-5}
SCREENS=${SCREENS-"12k 16k"}
PRUSA=${PRUSA:-1}
VATSLICE="$BUILD/cmd/vatslice/vatslice"
BENCH="$BUILD/bench/slice_bench"
[ -x "$VATSLICE" ] || { echo "build $VATSLICE first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (package time)" >&2; exit 1; }
if [ "$PRUSA" = 1 ] && ! command -v prusa-slicer >/dev/null; then
  echo "prusa-slicer is not installed (or run with PRUSA=0)" >&2
  exit 1
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

if [ $# -eq 0 ]; then
  MODEL=${TMPDIR:-/tmp}/lumenvat_bench_sphere_1m_v3.stl
  # slice_bench writes its default model on first use.
  [ -f "$MODEL" ] || { [ -x "$BENCH" ] && "$BENCH" >/dev/null 2>&1; } || true
  [ -f "$MODEL" ] || { echo "no model at $MODEL (build $BENCH or name a model)" >&2; exit 1; }
  set -- "$MODEL"
fi

# Our machines and the plain profile: AntiAlias 0 is anti-aliasing on.
machine() {  # name width height xyres
  printf '{"ProjectorWidth":%s,"ProjectorHeight":%s,"XYRes":%s,"BarrelFactor":0,"PreviewGenerate":0}\n' \
    "$2" "$3" "$4" >"$WORK/machine-$1.json"
}
machine 4k 3840 2400 35
machine 12k 11520 5120 19
machine 16k 15120 6230 19
echo '{"ProfileID":1,"Depth":50,"FillColor":"#ffffff","BlankColor":"#000000","AntiAlias":0,"IgnoreMask":1}' \
  >"$WORK/profile.json"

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

# Appends "wall_seconds peak_KiB" of one command to file $1.
measure() {
  out=$1
  shift
  /usr/bin/time -f '%e %M' -o "$WORK/t" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  cat "$WORK/t" >>"$out"
}
vatslice() {  # screen model
  rm -rf "$WORK/plate"
  measure "$WORK/ours-$1" "$VATSLICE" -q --machine "$WORK/machine-$1.json" \
    --profile "$WORK/profile.json" "$2" "$WORK/plate"
  ls "$WORK/plate" | grep -c '^[0-9]*\.png$' >"$WORK/layers"
}
median() {  # column $2 of file $1
  cut -d' ' -f"$2" "$1" | sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'
}
runs() { cut -d' ' -f1 "$1" | tr '\n' ' '; }

for MODEL in "$@"; do
  rm -f "$WORK"/ours-* "$WORK/prusa"
  i=0
  while [ "$i" -lt "$RUNS" ]; do
    vatslice 4k "$MODEL"
    if [ "$PRUSA" = 1 ]; then
      measure "$WORK/prusa" prusa-slicer --load "$WORK/sla.ini" --export-sla -o "$WORK/out.sl1" "$MODEL"
    fi
    i=$((i + 1))
  done
  ow=$(median "$WORK/ours-4k" 1)
  om=$(median "$WORK/ours-4k" 2)
  echo "model: $MODEL ($(stat -c %s "$MODEL") bytes, $(cat "$WORK/layers") layers), $RUNS runs each"
  echo "  vatslice 4K: wall ${ow} s, peak $((om / 1024)) MiB   (runs: $(runs "$WORK/ours-4k"))"
  if [ "$PRUSA" = 1 ]; then
    pw=$(median "$WORK/prusa" 1)
    pm=$(median "$WORK/prusa" 2)
    echo "  prusa    4K: wall ${pw} s, peak $((pm / 1024)) MiB   (runs: $(runs "$WORK/prusa"))"
    awk -v o="$ow" -v p="$pw" -v om="$om" -v pm="$pm" \
      'BEGIN { printf "  speed-up %.2fx, memory ours/prusa %.2f\n", p / o, om / pm }'
  fi
  for s in $SCREENS; do
    i=0
    while [ "$i" -lt "$RUNS" ]; do
      vatslice "$s" "$MODEL"
      i=$((i + 1))
    done
    w=$(median "$WORK/ours-$s" 1)
    m=$(median "$WORK/ours-$s" 2)
    awk -v s="$s" -v w="$w" -v m="$m" -v n="$(cat "$WORK/layers")" -v r="$(runs "$WORK/ours-$s")" \
      'BEGIN { printf "  vatslice %s: wall %s s, %.0f layers/s, peak %d MiB   (runs: %s)\n", s, w, n / w, m / 1024, r }'
  done
done
