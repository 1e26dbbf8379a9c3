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
export OMP_WAIT_POLICY=PASSIVE
cd "$here"
$py -c "import nets; print('multiply-adds per 512 x 512 view:', nets.multiply_adds(nets.LightCentreNet(), (1, 3, 512, 512)))"
$py train_detector.py "$work/light1.onnx" --arch light --seed 101 --steps 2500 --samples 10000 --real 0.45 \
  --clutter 0.3 --small 0.1 --lr 3e-3 --threads 4
$py calibrate.py "$work/light1.onnx.pt" "$work/zfd1.onnx" --threshold 0.125 --frames 1000 --distractor-rate 1.0 \
  --real-every 3 --threads 2
$py calibrate.py "$work/light1.onnx.pt" "$work/zfd2r1.onnx" --threshold 0.15 --frames 1000 --distractor-rate 1.0 \
  --real-every 3 --threads 2
$py train_verifier.py "$work/verifier.onnx" --detector "$work/zfd2r1.onnx.pt" --steps 0
echo "light files in $work"
