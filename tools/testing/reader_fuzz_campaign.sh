#!/usr/bin/env bash
# The long fuzz campaign over the file readers (not part of the suite):
#   tools/testing/reader_fuzz_campaign.sh [build dir] [cases per reader] [seed]
# Each reader's cases run in a child under a 1 GB address-space limit, 30 s per
# case and a 5 s limit on an isolated HDF5 read; a crash, hang or blow-up is
# kept under <build>/reader-fuzz-campaign/ and named in the tally.
set -euo pipefail
build=${1:-build}
cases=${2:-20000}
seed=${3:-20261228}
fuzz="$build/v2/local/common/reader_fuzz"
work="$build/reader-fuzz-campaign"
[ -x "$fuzz" ] || { echo "build the reader_fuzz target first: $fuzz" >&2; exit 2; }
mkdir -p "$work"
status=0
for reader in npy npz mat mat-struct hdf5 pandas sleap detections; do
  ZORVELA_OUTSIDE_READ_LIMIT=5 "$fuzz" drive --reader "$reader" --seed "$seed" --cases "$cases" --memory-mb 1024 \
    --case-limit 30 --work "$work/$reader" || status=1
done
exit $status
