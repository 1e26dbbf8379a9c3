#!/usr/bin/env bash
# The long fuzz campaign over the file readers (not part of the suite):
#   tools/testing/reader_fuzz_campaign.sh [build dir] [cases per reader] [seed] [reader ...]
# Each reader's cases run in a child under a 1 GB address-space limit, 30 s per
# case and a 5 s limit on an isolated HDF5 read; a crash, hang, blow-up, bare
# library text or wrong answer is kept under <build>/reader-fuzz-campaign/ and
# named in the tally (<reader>.tally there). ZORVELA_FUZZ_JOBS readers run side
# by side (1 by default), at the lowest priority: others share the machine.
set -euo pipefail
build=${1:-build}
cases=${2:-20000}
seed=${3:-20261228}
shift $(($# < 3 ? $# : 3))
readers=("$@")
[ ${#readers[@]} -gt 0 ] ||
  readers=(npy npz mat mat-struct hdf5 pandas sleap detections index legacy corrections video mjpeg-seek capture-seek
    h264-sampled)
jobs=${ZORVELA_FUZZ_JOBS:-1}
fuzz="$build/v2/local/common/reader_fuzz"
work="$build/reader-fuzz-campaign"
[ -x "$fuzz" ] || { echo "build the reader_fuzz target first: $fuzz" >&2; exit 2; }
mkdir -p "$work"
status=0
running=0
for reader in "${readers[@]}"; do
  ZORVELA_OUTSIDE_READ_LIMIT=5 nice -n 19 "$fuzz" drive --reader "$reader" --seed "$seed" --cases "$cases" \
    --memory-mb 1024 --case-limit 30 --work "$work/$reader" >"$work/$reader.tally" 2>&1 &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
for reader in "${readers[@]}"; do head -n 1 "$work/$reader.tally"; done
exit $status
