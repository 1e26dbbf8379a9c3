#!/bin/sh
# The light fish detector's recipe (nets.FastCentreNet: a 4 x 4 stride-4
# stem, depthwise-separable blocks at 1/8 to 1/32, transposed-conv way back
# up and heads, about 48 MMAC per 512 x 512 view against ZFD2R1's 612),
# trained on the renderer's mixture with real tanks, and calibrated with
# schools in the validation frames. Development time only, like build_all.sh;
# writes into $WORK and ships nothing: its file replaces the shipped one only
# when the held-out figures of models_tests stay at or above theirs and the
# real-guppy figures do not get worse (see README "Model files").
#
# Timing in OpenCV's DNN runtime (bench_light_detector with
# ZORVELA_LIGHT_DESIGNS=$work/designs: random weights, one batch of the 50
# views of 512 x 512 of a real 2304 x 2304 frame, 15 threads, load average
# 15-20 from other work):
#   ZFD2R1 (612 MMAC per view)                      about 740-790 ms
#   LightCentreNet, 4 x 4 stem (59 MMAC)             190-220 ms: three nearest
#     resizes at 1/8 and 1/4 took 44 ms, the stem 17-24 ms, the 1/4 layers the rest
#   the same with two 3 x 3 or two 2 x 2 stride-2 convs as stem   210-270 ms
#   space to depth by reshape/transpose                              680 ms
#     (the 6-d transpose alone 480 ms; OpenCV 4.6 refuses DepthToSpace)
#   FastCentreNet 16/24/32/48 (33 MMAC)                               75-90 ms
#   FastCentreNet 16/32/48/64 (48 MMAC, this recipe)                  95-110 ms
#   FastCentreNet with an 8 x 8 stem, 24/32/48 or 32/48/64            80-120 ms
#   average pooling before the stem: its Pad alone 32-42 ms
# The largest layers left are the stem (15-20 ms) and the 2 x 2 transposed
# conv from 1/16 to 1/8 (12-20 ms).
#
# Training: the focal loss on the rendered boxes, offsets and sizes. The size
# head answers in logarithms (the graph ends in an exponential): the earlier
# light network regressed raw sizes of 2-50 cells from a head that started at
# zero, and in 300 steps on 48 patches found 0.02 of their fish at precision
# 0.97 (the boxes far from their fish); with the logarithm, 0.85. The ZFD2R1
# teacher's heat maps found only 0.55 of those patches' fish, and leaning on
# them (--distil 0.3) brought that 0.85 down to 0.08, so they stay out.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=${WORK:-$(mktemp -d)}
py=/usr/bin/python3
models="$here/../../models"
export OMP_WAIT_POLICY=PASSIVE
cd "$here"
$py light_designs.py "$work/designs"
# 12000 rendered patches (kept in $work/patches for the next run; the teacher
# maps beside them are made once and left unused at --distil 0), the last 400
# held back to score every checkpoint.
$py distil_detector.py "$work/fast.onnx" --teacher "$models/detectors/zorvela-fish-detector-zfd2r1.onnx" \
  --arch fast --distil 0 --seed 201 --samples 12000 --steps 5000 --batch 32 --lr 2e-3 --cache "$work/patches" \
  --threads 3
$py calibrate.py "$work/fast.onnx.pt" "$work/zfd2r1.onnx" --threshold 0.15 --frames 1000 --distractor-rate 1.0 \
  --real-every 3 --threads 3
echo "light files in $work"
