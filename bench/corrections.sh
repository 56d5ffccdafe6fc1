#!/bin/sh
# What the layer corrections cost: vatslice on the same STL files with the plain profile and with
# every correction on (exposure mask, interior dimming, elephant foot, barrel distortion,
# inter-layer anti-aliasing), 3840 × 2400 pixels of 35 µm, 50 µm layers, anti-aliasing on. The
# two run alternately RUNS times per model; the medians and their ratio are printed.
#
#   bench/corrections.sh [model.stl ...]   (default: slice_bench's million-triangle sphere)
#   BUILD=build-dir RUNS=5 bench/corrections.sh
# Needs /usr/bin/time (package time) and python3 (it draws the mask).
set -eu
BUILD=${BUILD:-build}
RUNS=${RUNS:-5}
VATSLICE="$BUILD/cmd/vatslice/vatslice"
BENCH="$BUILD/bench/slice_bench"
[ -x "$VATSLICE" ] || { echo "build $VATSLICE first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (package time)" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

if [ $# -eq 0 ]; then
  MODEL=${TMPDIR:-/tmp}/lumenvat_bench_sphere_1m_v3.stl
  [ -f "$MODEL" ] || { [ -x "$BENCH" ] && "$BENCH" >/dev/null 2>&1; } || true
  [ -f "$MODEL" ] || { echo "no model at $MODEL (build $BENCH or name a model)" >&2; exit 1; }
  set -- "$MODEL"
fi

echo '{"ProjectorWidth":3840,"ProjectorHeight":2400,"XYRes":35,"BarrelFactor":0,"PreviewGenerate":0}' \
  >"$WORK/machine-plain.json"
echo '{"ProjectorWidth":3840,"ProjectorHeight":2400,"XYRes":35,"BarrelFactor":0.05,"BarrelX":1920,"BarrelY":1200,"PreviewGenerate":0}' \
  >"$WORK/machine-all.json"
echo '{"ProfileID":1,"Depth":50,"FillColor":"#ffffff","BlankColor":"#000000","AntiAlias":0,"IgnoreMask":1}' \
  >"$WORK/profile-plain.json"
echo '{"ProfileID":1,"Depth":50,"FillColor":"#ffffff","BlankColor":"#000000","AntiAlias":0,"IgnoreMask":0,
  "PixelDiming":1,"DimAmount":40,"DimWall":6,"ElephantType":1,"ElephantAmount":50,"ElephantWall":8,
  "ElephantLayers":20,"AntiAlias3D":1,"AntiAlias3DDistance":10}' >"$WORK/profile-all.json"
# A grey mask brighter towards the right, as a screen's uniformity mask is.
python3 - "$WORK/mask.png" <<'PY'
import struct, sys, zlib
w, h = 3840, 2400
row = b"\0" + bytes(150 + x * 105 // w for x in range(w))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * h)) + chunk(b"IEND", b""))
PY

measure() {
  out=$1
  shift
  /usr/bin/time -f '%e %M' -o "$WORK/t" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  cat "$WORK/t" >>"$out"
}
median() {  # column $2 of file $1
  cut -d' ' -f"$2" "$1" | sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'
}
runs() { cut -d' ' -f1 "$1" | tr '\n' ' '; }

for MODEL in "$@"; do
  rm -f "$WORK/plain" "$WORK/all"
  i=0
  while [ "$i" -lt "$RUNS" ]; do
    rm -rf "$WORK/plate"
    measure "$WORK/plain" "$VATSLICE" -q --machine "$WORK/machine-plain.json" \
      --profile "$WORK/profile-plain.json" "$MODEL" "$WORK/plate"
    rm -rf "$WORK/plate"
    measure "$WORK/all" "$VATSLICE" -q --machine "$WORK/machine-all.json" \
      --profile "$WORK/profile-all.json" --mask "$WORK/mask.png" "$MODEL" "$WORK/plate"
    i=$((i + 1))
  done
  pw=$(median "$WORK/plain" 1)
  pm=$(median "$WORK/plain" 2)
  aw=$(median "$WORK/all" 1)
  am=$(median "$WORK/all" 2)
  echo "model: $MODEL ($(ls "$WORK/plate" | grep -c '^[0-9]*\.png$') layers), $RUNS runs each"
  echo "  plain profile:   wall ${pw} s, peak $((pm / 1024)) MiB   (runs: $(runs "$WORK/plain"))"
  echo "  all corrections: wall ${aw} s, peak $((am / 1024)) MiB   (runs: $(runs "$WORK/all"))"
  awk -v p="$pw" -v a="$aw" 'BEGIN { printf "  all corrections / plain: %.2fx\n", a / p }'
done
