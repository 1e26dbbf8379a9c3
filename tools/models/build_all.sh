#!/bin/sh
# The recipe of the product's model files, from nothing to models/: renders
# the training frames, trains each network with fixed seeds, exports it and
# writes its reference beside it. Development time only: needs Debian's
# python3-torch and python3-h5py, neither of which the product installs.
# Then copy the printed sizes and digests into the detection core's table of
# expected model files (product_model_integrity).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
models="$here/../../models"
work=${WORK:-$(mktemp -d)}
py=/usr/bin/python3
cd "$here"
d="$models/detectors"
f="$models/fishmodels"
mkdir -p "$d" "$f"

$py train_detector.py "$work/zfd1.onnx" --seed 1 --steps STEPS_480
$py train_detector.py "$work/zfd2r1.onnx" --seed 11 --steps STEPS_480
$py train_verifier.py "$work/verifier.onnx" --seed 2 --steps STEPS_240
$py train_temporal.py "$work/side.onnx" --view side --seed 3 --steps STEPS_300
$py train_temporal.py "$work/top.onnx" --view top --seed 5 --steps STEPS_300
$py train_classifier.py "$work/pose.keras" --seed 4 --steps STEPS_240

cp "$work/zfd1.onnx" "$d/zorvela-fish-detector-zfd1.onnx"
cp "$work/zfd2r1.onnx" "$d/zorvela-fish-detector-zfd2r1.onnx"
cp "$work/verifier.onnx" "$d/zorvela-fishness-verifier-zfd2.onnx"
cp "$work/side.onnx" "$d/zorvela-zezivo-duridaze-rozi-v2-adult-side.onnx"
cp "$work/top.onnx" "$d/zorvela-zezivo-duridaze-rozi-atlas-v1-adult-top.onnx"
cp "$work/pose.keras" "$f/zorvela_fish_LR_74000.keras"

$py make_reference.py detector "$work/zfd1.onnx.pt" "$d/zorvela-fish-detector-zfd1.onnx"
$py make_reference.py detector "$work/zfd2r1.onnx.pt" "$d/zorvela-fish-detector-zfd2r1.onnx"
$py make_reference.py verifier "$work/verifier.onnx.pt" "$d/zorvela-fishness-verifier-zfd2.onnx"
$py make_reference.py temporal-side "$work/side.onnx.pt" "$d/zorvela-zezivo-duridaze-rozi-v2-adult-side.onnx"
$py make_reference.py temporal-top "$work/top.onnx.pt" "$d/zorvela-zezivo-duridaze-rozi-atlas-v1-adult-top.onnx"
$py make_reference.py classifier "$work/pose.keras.pt" "$f/zorvela_fish_LR_74000.keras"

for m in "$d"/*.onnx "$f"/*.keras; do
  echo "$(basename "$m") $(stat -c %s "$m") $(sha256sum "$m" | cut -d' ' -f1)"
done
