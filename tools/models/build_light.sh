#!/bin/sh
# The lighter fish detector's recipe (about a tenth of the shipped network's
# multiply-adds per input pixel: a stride-4 stem and depthwise-separable
# blocks), trained on the renderer's real-tank configuration beside the
# others and calibrated with schools in the validation frames. Development
# time only, like build_all.sh; writes into $WORK and ships nothing: its files
# replace the shipped ones only when the held-out figures of models_tests stay
# at or above theirs (see README "Model files").
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=${WORK:-$(mktemp -d)}
py=/usr/bin/python3
models="$here/../../models"
export OMP_WAIT_POLICY=PASSIVE
cd "$here"
$py -c "import nets; print('multiply-adds per 512 x 512 view:', nets.multiply_adds(nets.LightCentreNet(), (1, 3, 512, 512)))"
# Taught by the shipped full-size ZFD2R1 network's heat maps on 12000 rendered
# patches (kept in $work/patches for the next run), real-tank patches from
# their boxes only. Both this and a run from sparse centres alone
# (train_detector.py --arch light, 2500 steps) stayed far below the shipped
# network: after 2000 of these steps the centres found at a validation
# precision of 0.97 were 0.06 of the held-out renderer's fish (the full
# network: 0.996), and the size head still answered about as wide as high
# for every fish.
$py distil_detector.py "$work/light1.onnx" --teacher "$models/detectors/zorvela-fish-detector-zfd2r1.onnx" \
  --seed 201 --samples 12000 --steps 4000 --cache "$work/patches"
$py calibrate.py "$work/light1.onnx.pt" "$work/zfd1.onnx" --threshold 0.125 --frames 1000 --distractor-rate 1.0 \
  --real-every 3 --threads 2
$py calibrate.py "$work/light1.onnx.pt" "$work/zfd2r1.onnx" --threshold 0.15 --frames 1000 --distractor-rate 1.0 \
  --real-every 3 --threads 2
$py train_verifier.py "$work/verifier.onnx" --detector "$work/zfd2r1.onnx.pt" --steps 0
echo "light files in $work"
