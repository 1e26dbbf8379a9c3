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
# The same designs at a load average of 9-16 (one run): ZFD2R1 571 ms,
# LightCentreNet 204, FastCentreNet 16/32/48/64 121, 16/24/32/48 114, with an
# 8 x 8 stem 24/32/48 104. Through the whole ZFD2R1 profile on the real guppy
# frames (bench_light_detector with ZORVELA_LIGHT_DETECTOR, load about 8):
# 128 ms per 2304 x 2304 frame, 101 of them inference, beside 9.0 ms for the
# threshold baseline (14x; ZFD2R1 42x when the machine was idle).
#
# Training: the focal loss on the rendered boxes, offsets and sizes, and the
# ZFD2R1 teacher's heat maps on the plain and cluttered patches. The size
# head answers in logarithms (the graph ends in an exponential): the earlier
# light network regressed raw sizes of 2-50 cells from a head that started
# at zero, and in 300 steps on 48 patches found 0.02 of their fish at
# precision 0.97 (the boxes far from their fish); with the logarithm, 0.85.
# (On those 48 patches alone the teacher's maps held the fit back, 0.08
# instead of 0.85; over all patches they help, below.) Input scaling, the
# teacher map's grid, flips and quarter turns of boxes
# and maps, and normalisation in training and export all checked out.
#
# Where it stands: neither run comes near the teacher. On the 400 held-back
# patches, plain tanks, at a logit of -1 (the teacher: precision 1.00 at
# recall 0.86):
#   5000 steps without the teacher (--distil 0, lr 2e-3)   precision 0.43 at recall 0.44
#   4000 steps with it (--distil 1, lr 3e-3, this recipe)   precision 0.83 at recall 0.47
# The first one's calibration had to pass almost nothing to keep fish-free
# frames at one peak per 100 (held-out renderer: recall 0.004; real guppies:
# none found). Of its false peaks, a quarter lie within 8 px of a fish and a
# third within 32 px: several peaks along one body, the four stride-4 cells a
# 1/8 cell writes having no view of their neighbours. The next things to
# try: a 3 x 3 conv on the heat map at 1/4 (one channel, cheap), plain rather
# than depthwise 3 x 3 convs at 1/16 (time there is small), and far longer
# training (the teacher's own recipe took about 40000 steps).
#
# The longer recipe below (two runs, 12000 steps of 64 patches, about
# 770000 patches seen against 128000 before). Training speed first: torch's
# CPU transposed convolution took five times the rest of a step, so training
# runs each 2 x 2 transposed convolution as the 1 x 1 convolution and pixel
# shuffle it equals (the export keeps ConvTranspose; OpenCV gives the same
# maps to 1e-6); the batches are made as bytes in one worker process; and
# OMP_WAIT_POLICY=PASSIVE made a step 2.3 times slower (0.53 s against 0.23 s
# at 6 threads, batch 64), so the training runs without it. The heat map
# ends in a 3 x 3 convolution at 1/4 over an 8-channel transposed
# convolution (nets.FastCentreNetQ, 52.5 MMAC per view, 195 ms against
# 189 ms for 50 views at 6 threads in OpenCV), the exported weights are a
# moving average (decay 0.999), and the brightness of each patch is
# scaled and shifted by up to 10 % and 3 %.
#
# Its curve, each checkpoint calibrated as below (held-out renderer at the
# ZFD2R1 profile: recall / precision / detections per 100 fish-free
# frames; real guppies every 20th frame: recall / precision / recall beside
# another fish), after
#    5000 steps   0.020 / 1.000 / 0     real 0.040 / 1.000 / 0.00
#    8500 steps   0.386 / 0.990 / 1     real 0.547 / 0.938 / 0.25
#   10250 steps   0.472 / 0.992 / 0     real 0.613 / 0.946 / 0.25
#   12000 steps   0.441 / 0.991 / 1     real 0.587 / 0.917 / 0.25 (the end of this recipe)
# The last two differ by the calibration: the threshold sits on the third
# strongest peak of 203 fish-free frames, and the final network's fish
# peaks were higher (median logit 0.10 against 0.05 on 300 frames).
# (ZFD2R1: 0.988 / 0.996 / 1, real 0.920 / 1.000 / 0.94.) Still rising
# steeply: on 300 validation frames the share of fish peaks above the
# second-strongest peak of the fish-free frames went 0.11, 0.29, 0.41 at
# 2500, 5000, 6750 steps (ZFD2R1 0.87); the fish-free frames' peaks, not
# the fish, hold the calibrated threshold up. Through the whole profile on
# the real frames (bench_light_detector, load average 50-75): 246 ms per
# frame, 170 of them inference, against ZFD2R1's 557 and 484 in the same run.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3
# Torch is a development package the product never installs: without it the
# recipe stops before it writes anything.
if ! $py -c "import torch" 2>/dev/null; then
  echo "build_light.sh trains with torch, which $py lacks: install Debian's python3-torch" \
    "(apt-get install python3-torch); nothing was written" >&2
  exit 1
fi
work=${WORK:-$(mktemp -d)}
models="$here/../../models"
export OMP_WAIT_POLICY=PASSIVE
cd "$here"
$py light_designs.py "$work/designs"
# 12000 rendered patches and the teacher's maps of them (kept in
# $work/patches for the next run), the last 400 held back to score every
# checkpoint. The first run lays a 17000-step cosine and stops after 5000
# (the machine was shared: it would not have finished in time); the second
# starts from its averaged weights with a cosine of its own.
t="--teacher $models/float/zorvela-fish-detector-zfd2r1.onnx --arch fastq --distil 1.0 --batch 64"
t="$t --ema 0.999 --jitter 0.1 --threads 6 --cache $work/patches --samples 12000"
# The patches (seed 201, the default shares), rendered once; no step trained.
$py distil_detector.py "$work/render.onnx" $t --seed 201 --steps 0
env -u OMP_WAIT_POLICY $py distil_detector.py "$work/fastq1.onnx" $t --seed 203 --steps 17000 --stop-after 5000 \
  --lr 4e-3 --warmup 500 --checkpoint-every 2500
env -u OMP_WAIT_POLICY $py distil_detector.py "$work/fastq.onnx" $t --seed 204 --steps 7000 --lr 3e-3 --warmup 200 \
  --checkpoint-every 1750 --init "$work/fastq1.onnx.pt"
# A third run from the second's averaged weights, 14000 steps of its own
# (8 threads, the later --threads wins; about 0.13-0.25 s a step beside other work).
# Its checkpoints, calibrated as below (held-out / real as above), after
#    2000 steps   0.413 / 0.991 / 0     real 0.587 / 1.000
#    8000 steps   0.571 / 0.993 / 0     real 0.640 / 0.974
#   12000 steps   0.496 / 0.992 / 2     real 0.600 / 1.000
#   14000 steps   0.535 / 0.986 / 2     real 0.680 / 1.000 (the end)
# and on the 400 held-back patches (recall at precision 0.97) 0.22, 0.26,
# 0.28, 0.28, 0.25 at 2000, 6000, 8000, 10000, 14000: a third run of this
# size no longer gains much; the fish-free frames' peaks still set the
# threshold.
env -u OMP_WAIT_POLICY $py distil_detector.py "$work/fastq3.onnx" $t --threads 8 --seed 205 --steps 14000 \
  --lr 2.5e-3 --warmup 200 --checkpoint-every 2000 --init "$work/fastq.onnx.pt"
$py calibrate.py "$work/fastq3.onnx.pt" "$work/light.onnx" --threshold 0.15 --frames 1000 --distractor-rate 1.0 \
  --real-every 3 --threads 3
# Its figures as models_tests would print them, and on the real guppies.
$py candidate_figures.py "$work/light.onnx" --frames "$work/heldout"
$py real_misses.py "$work/real" --detector "$work/light.onnx" --no-crops
echo "light files in $work"

# A mid-size student in ZFD2R1's own plain-convolution family
# (nets.STUDENTS["s4_12_24"]: a 4 x 4 stride-4 stem, 12 channels at 1/4,
# 24 at 1/8, 48 and 64 below, 32 and 12 on the way up, head 8; 216.5 MMAC
# per 512 x 512 view against ZFD2R1's 612), started from the teacher's own
# layers (distil_detector.py --slice-teacher: the most important channels
# kept, each layer refitted by least squares to the teacher's output, the
# stem fitted to its 1/4 layer) and distilled from the same patches. Its
# graph is then folded by fold_upsample_concat.py (the same outputs).
#
# Timing first (bench_light_detector with ZORVELA_LIGHT_DESIGNS, random
# weights, 50 views of 512 x 512 in one batch; one run each, load average
# 6 / 12 from other work): ZFD2R1 331 / 435 ms (folded 266 / 401);
# folded designs: mid_8_16_h8 (399 MMAC) 169, mid_8_16_p32_16_h8 (307) 162,
# mid_8_12_24_p32_12_h8 (235) 141, stem4_16_32_p32_16_h8 (287) 169 / 412,
# stem4_12_24_p32_12_h8 (216.5, this one) 123 / 303, stem4_8_24_p24_12_h8
# (181.5) 121 / 230, stem4_8_16_p24_8_h8 (150) - / 279. Unfolded, the 1/8 to
# 1/4 nearest resize cost 11-30 ms alone. None is three times faster than
# ZFD2R1 in OpenCV: at 1/4 time follows memory, not multiply-adds.
# The trained file (load average 16): 128 ms per batch folded, 168 unfolded,
# ZFD2R1 337; through the whole profile on the real guppy frames
# (ZORVELA_LIGHT_DETECTOR) 80 ms per 2304 x 2304 frame, 67 of them
# inference, against ZFD2R1's 177 and 163 and the threshold baseline's 9.7.
#
# Its start: slicing alone put every heat-map logit under -4; the refit left
# 0.14-0.36 of the teacher's variance per layer (0.55 at the stem, 0.4 at
# the heat map), still no peak at precision 0.97 on the held-back patches.
# Its curve (one run, 7000 steps, 47 min at a load average of 12-33; the
# 400 held-back patches: recall at precision 0.97, ZFD2R1 0.460 there;
# calibrated as below: held-out recall / precision / per 100 fish-free
# frames, real guppies every 20th frame recall / precision):
#    1000 steps  patches 0.071   0.370 / 1.000 / 0   real 0.307 / 1.000
#    2000        0.265           0.425 / 1.000 / 0   real 0.413 / 1.000
#    3000        0.333           0.461 / 1.000 / 0   real 0.413 / 1.000
#    5000        0.320           0.484 / 1.000 / 0   real 0.440 / 1.000 (--match)
#    6000        0.322           0.555 / 1.000 / 0   real 0.493 / 1.000 (--match)
#    7000        0.331           0.595 / 1.000 / 0   real 0.493 / 1.000 (the end)
# Far from ZFD2R1 (0.988 / 0.996 / 1, real 0.920 / 1.000). This calibration
# is strict for the teacher too: ZFD2R1's own weights through it shift by
# -1.617 and reach 0.799 / 1.000 / 0, real 0.413 / 1.000. Without any
# calibration (the teacher's logit scale, which the distillation aims at)
# the student finds the fish but not the teacher's quiet background:
# 6000 steps 0.984 / 0.638 / 107, real 0.827 / 0.927; 7000 steps 0.984 /
# 0.605 / 115, real 0.853 / 0.930. --match (as many fish-free peaks as the
# teacher passes at its threshold, 3 of 200 frames) gives the same shift.
$py light_designs.py "$work/designs" mid
$py light_designs.py "$work/designs" stem4
s="--teacher $models/float/zorvela-fish-detector-zfd2r1.onnx --cache $work/patches --samples 12000 --seed 301"
$py distil_detector.py "$work/student0.onnx" $s --arch s4_12_24 --slice-teacher --threads 3 --steps 0 --check 0
env -u OMP_WAIT_POLICY $py distil_detector.py "$work/student.onnx" $s --arch s4_12_24 --slice-teacher \
  --distil 1.0 --batch 64 --ema 0.999 --jitter 0.1 --threads 6 --steps 7000 --lr 1e-3 --warmup 200 \
  --checkpoint-every 1000
$py calibrate.py "$work/student.onnx.pt" "$work/student-cal.onnx" --threshold 0.15 --frames 1000 \
  --distractor-rate 1.0 --real-every 3 --threads 3
$py -c "import sys, torch, nets; torch.save(nets.load_exported(nets.CentreNet(), sys.argv[1]).state_dict(), sys.argv[2])" \
  "$models/float/zorvela-fish-detector-zfd2r1.onnx" "$work/teacher.pt"
$py calibrate.py "$work/student.onnx.pt" "$work/student-match.onnx" --threshold 0.15 --frames 1000 \
  --real-every 3 --threads 3 --match "$work/teacher.pt"
$py fold_upsample_concat.py "$work/student-cal.onnx" "$work/student-fold.onnx"
$py candidate_figures.py "$work/student-fold.onnx" --frames "$work/heldout"
$py real_misses.py "$work/real-student" --detector "$work/student-fold.onnx" --no-crops

# The same student on fresh patches. The runs above drew every batch from the
# one cache of 11600 patches (about 37 passes over it) with the old ZFD2R1's
# maps, and their calibration (--real-every 3) was stricter than the shipped
# ZFD2R1's own. Scored with the shipped file's calibration line instead
# (build_all.sh's zfd2r1 line, no --real-every; the shipped ZFD2R1 shifts by
# 0.000 through it and keeps 251/254 = 0.988 / 0.996 / 1, real every 20th
# frame 1.000 / 0.985), the 7000-step student above shifts by -1.656 and
# reaches 219/254 = 0.862 / 0.986 / 3, real 0.813 / 0.926.
# Here three processes (one thread each) render new patches all through the
# run with the shipped ZFD2R1's maps of them (about 120 a second beside a
# 3-thread training step of 64 at 0.45-0.6 s, so nearly every batch is new;
# each replaces the oldest patch of a pool of 12000, the cache's first): the
# later mixture of the teacher's own recipe (clutter 0.45 and real tanks 0.3
# of the patches, small fish 0.12, fish-free 0.3) with touching schools
# (0.12) and single fish on plain floors (0.08), the teacher's term on every
# configuration (this teacher learned real tanks) and twice as strong on
# fish-free patches. The schedule is laid over minutes (--minutes), so the
# step a checkpoint lands on depends on the machine's load.
# First run, 6e-4, from the 7000-step student, stopped by hand after 40 of
# its 70 minutes (load average 12-25). Its checkpoints through the shipped
# file's calibration (shift; held-out recall / precision / per 100
# fish-free frames; real guppies every 20th frame recall / precision):
#   1131 steps (10 min)  -1.477  230/254 = 0.906 / 0.987 / 3   real 0.947 / 0.923
#   2316 (20 min)        -1.438  237/254 = 0.933 / 0.983 / 3   real 0.933 / 0.843
#   3113 (30 min)        -1.462  234/254 = 0.921 / 0.987 / 0   real 0.960 / 0.813
#   3972 (40 min)        -1.468  239/254 = 0.941 / 0.988 / 1   real 0.960 / 0.772
# The fish came back with fresh patches, but the background stayed loud: the
# calibration frames held 2483 peaks above a logit of -4 that match no fish
# (the teacher 1370), the shift stayed near -1.47, and on the real frames
# the student found faint specks on the floor (8-16 px, scores 0.15-0.17,
# the same few places frame after frame). The cross-entropy towards the
# teacher's probabilities barely pulls where the teacher says a few per
# cent; a smooth L1 on the logits where either map is above -4
# (--logit 0.3, about the size of the box terms) does.
# Second run, from the first's 40-minute checkpoint, with that term (31 min,
# 3e-4, load average 12-21):
#    701 steps (8 min)   -1.140  237/254 = 0.933 / 0.992 / 1   real 0.960 / 0.968
#   1313 (16 min)        -1.030  240/254 = 0.945 / 0.992 / 1   real 0.973 / 0.886
#   2084 (24 min)        -1.072  240/254 = 0.945 / 0.992 / 1   real 0.947 / 0.833
#   2710 (31 min, end)   -1.085  240/254 = 0.945 / 0.992 / 1   real 0.947 / 0.811
# The background's false peaks on the calibration frames fell to about 1480
# (the teacher 1370) and the shift to -1.03 to -1.14; uncalibrated, the end
# finds 249/254 = 0.980 at 0.915 with 14 per 100 fish-free frames (the
# 7000-step student: 0.984 / 0.605 / 115). The real frames' precision swings
# with a handful of those floor specks just over the threshold (scores
# 0.15-0.17); over all 200 real frames the end finds 0.949 (1384/1459) at
# 0.793 (253 false finds away from every fish; ZFD2R1 0.973 / 0.974).
# Still short of ZFD2R1 on both. Through the whole profile on
# the real frames (bench_light_detector, one run each: the same graph with
# the 7000-step weights at a load average of 12, the end's at 22): 203 and
# 432 ms per 2304 x 2304 frame (150 and 297 of them inference), ZFD2R1 428
# and 540 (388 and 474), the threshold baseline 14 and 20; the end's weights
# again at a load average of 10-20: 191 ms (141 inference) against ZFD2R1's
# 471 (414) and the baseline's 17 (11x and 27x).
f="--teacher $models/float/zorvela-fish-detector-zfd2r1.onnx --cache $work/patches --samples 12000 --refresh-teacher"
f="$f --arch s4_12_24 --fresh-workers 3 --real 0.3 --clutter 0.45 --small 0.12 --negatives 0.3 --shoal 0.12 --lone 0.08"
f="$f --distil-all --empty-weight 2 --distil 1.0 --batch 64 --ema 0.999 --jitter 0.1 --threads 3 --check 400"
# The first run was ended by hand after 40 of its 70 minutes: its 40-minute
# checkpoint (step 3972 here; another machine's load gives another step) is
# where the second one starts.
env -u OMP_WAIT_POLICY $py distil_detector.py "$work/fresh1.onnx" $f --init "$work/student.onnx.pt" --seed 43 \
  --lr 6e-4 --warmup 300 --minutes 70 --checkpoint-minutes 10
env -u OMP_WAIT_POLICY $py distil_detector.py "$work/fresh2.onnx" $f --logit 0.3 --init "$work/fresh1.onnx.3972.pt" \
  --seed 44 --lr 3e-4 --warmup 100 --minutes 31 --checkpoint-minutes 8
$py calibrate.py "$work/fresh2.onnx.pt" "$work/fresh2-cal.onnx" --threshold 0.15 --frames 1000 --distractor-rate 1.0 \
  --threads 3
$py fold_upsample_concat.py "$work/fresh2-cal.onnx" "$work/fresh2-fold.onnx"
$py candidate_figures.py "$work/fresh2-fold.onnx" --frames "$work/heldout"
$py real_misses.py "$work/real-fresh2" --detector "$work/fresh2-fold.onnx" --no-crops

# Gradual pruning of ZFD2R1 itself (prune_detector.py): four rounds, each
# dropping the channels of least first-order (Taylor) cost from the costliest
# layers (the 1/2 and 1/4 layers and the way back up carry most of the 612
# MMAC: p4 132, p8 94, s4.1 85, s4.0 57, p16 50), the dropped channels' mean
# folded into their readers' biases, then a short fine-tune on freshly
# rendered patches (renderers write shards beside the training with the
# teacher's heat map of each; at most about 1-1.5 draws per patch, no fixed
# cache) towards the unpruned ZFD2R1's heat map: the cross-entropy towards
# its probabilities and the squared difference of its logits above -8, plus
# the rendered boxes' offset and size. No focal loss on the heat map: with it
# (first try, round 1 only, 800 steps) the student's boxes loss fell below
# the teacher's own (1.58 against 1.92) and it fired on fish-free frames (75
# peaks over the threshold in the 200 fish-free validation frames against
# the teacher's 2; calibrated held-out 238/254 / 0.992 / 1): the shipped
# file's calibrated heat map sits below the focal loss's optimum, so the
# boxes term pulled the student off the teacher's quiet background. Without
# it the same round passed 7.
#
# Its curve (one run; each round's heat bias shifted as the shipped ZFD2R1's
# own calibration shifts it: calibrate.py --threshold 0.15 --frames 1000
# --distractor-rate 1.0, build_all.sh's line for zfd2r1; under it ZFD2R1
# passes 0.955 of the validation frames' fish and 2 fish-free peaks, and
# scores 251/254 / 0.996 / 1 held-out, real every 20th frame 1.000 / 0.985.
# Held-out renderer: recall / precision / detections per 100 fish-free
# frames; real guppies every 20th frame: recall / precision; OpenCV ms per
# batch of 50 views of 512 x 512, folded, 2 threads, load average 13-17,
# ZFD2R1 909 unfolded and 706 folded in the same run):
#   round 1  458.7 MMAC   600 steps  held-out 240/254 / 0.996 / 0   real 0.840 / 1.000   541 ms
#   round 2  344.1        600        232/254 / 0.992 / 0            real 0.733 / 1.000   550
#   round 3  269.0        800        229/254 / 0.987 / 2            real 0.787 / 1.000   467
#   round 4  235.4       1200        231/254 / 0.987 / 0            real 0.747 / 1.000   425 (510 unfolded)
# (validation frames' fish passed after calibration 0.855, 0.791, 0.794,
# 0.779; fish-free peaks over the threshold before it 7, 3, 4, 7.) Round 4
# through the whole profile on the real frames (bench_light_detector with
# ZORVELA_LIGHT_DETECTOR, 2 inference threads, load about 16): 567 ms per
# 2304 x 2304 frame, 498 of them inference, against ZFD2R1's 1269 and 1184
# and the threshold baseline's 17-18 ms; recall beside another fish 0.31
# against ZFD2R1's 0.96: the pruned network loses touching fish first.
# After 3200 more steps at round 4's widths (below; 0.4 s a step at 3 threads,
# about one draw per rendered patch): 235.4 MMAC, held-out 235/254 (0.925) /
# 0.992 / 0, real every 20th frame 0.827 / 1.000, all 200 frames 0.803 /
# 0.993 (ZFD2R1 0.973 / 0.974); validation fish passed 0.813. Folded, 562 ms
# per batch of 50 views against ZFD2R1's 1090 (1030 folded) in the same run
# (load average 10-19); through the whole profile on the real frames (4
# inference threads, load 15-20) 418 ms per frame, 359 of them inference,
# against ZFD2R1's 874 and 794 and the threshold baseline's 17.5 (24x);
# recall beside another fish 0.46 against 0.96. Still rising slowly (the
# teacher's term 0.46 to 0.39 over those steps), far from ZFD2R1, and at
# about half its time, not a third: at 1/4 and 1/2 OpenCV's time follows the
# maps' memory more than the multiply-adds.
# A further 1600 steps at lr 2e-4 (--init "$work/prune-long/round1.pt"
# --seed 603, not in the commands below) gave 235/254 / 0.996 / 1, real
# every 20th frame 0.840 / 1.000, validation fish 0.826: a plateau.
# The renderers' shards arrive in no fixed order, so a rerun draws other
# batches than the one recorded here. Each round's figures above took the
# shift the pruning's own check found (the same as calibrate.py's: +1.445
# both for the first try's round 1); the final file's is calibrate.py's.
z="$models/float/zorvela-fish-detector-zfd2r1.onnx"
mkdir -p "$work/fresh"
for s in 501 502; do
  OMP_NUM_THREADS=1 $py prune_detector.py render "$work/fresh" --teacher "$z" --seed $s --shards 2000 &
done
p="--teacher $z --fresh $work/fresh --lr 4e-4 --distil 1 --logits 1 --focal 0 --threads 3"
env -u OMP_WAIT_POLICY $py prune_detector.py prune "$work/prune" $p --steps 600,600,800,1200 \
  --rounds "12,20,32,48,64,12,48,24;10,16,28,48,64,10,40,20;8,14,24,48,64,8,36,16;8,12,24,48,64,8,32,12"
# Then a longer fine-tune of round 4 at its widths (no channel dropped).
env -u OMP_WAIT_POLICY $py prune_detector.py prune "$work/prune-long" $p --seed 602 --steps 3200 \
  --init "$work/prune/round4.pt" --rounds "8,12,24,48,64,8,32,12"
kill $(jobs -p)
$py calibrate.py "$work/prune-long/round1.pt" "$work/pruned.onnx" --threshold 0.15 --frames 1000 --distractor-rate 1.0 \
  --threads 2
$py fold_upsample_concat.py "$work/pruned.onnx" "$work/pruned-fold.onnx"
$py candidate_figures.py "$work/pruned-fold.onnx" --frames "$work/heldout"
$py real_misses.py "$work/real-pruned" --detector "$work/pruned-fold.onnx" --no-crops
$py real_misses.py "$work/real-pruned-all" --step 1 --detector "$work/pruned-fold.onnx" --no-crops

# The heat map from the teacher alone. The fresh-patch student above, taken
# on from its second run's end (fresh2) with the focal loss on the rendered
# centres off (--heat-truth 0; offset and size still from the rendered
# boxes) and the teacher's terms as in the pruning's fine-tune: the
# cross-entropy towards its probabilities and the squared difference of its
# logits above -8 (--logit-square 1). One run of 20 minutes, 3e-4, about
# 1600 steps (load average 7-14). Through the shipped file's calibration line
# (shift; held-out recall / precision / per 100 fish-free frames; real
# guppies every 20th frame recall / precision):
#   start (fresh2's end)  -1.085  240/254 = 0.945 / 0.992 / 1   real 0.947 / 0.811
#    653 steps (7 min)    -0.402  240/254 = 0.945 / 0.996 / 0   real 0.933 / 1.000
#   1211 (14 min)         -0.444  237/254 = 0.933 / 1.000 / 0   real 0.920 / 1.000
#   ~1600 (20 min, end)   -0.414  239/254 = 0.941 / 0.996 / 0   real 0.907 / 1.000
# The calibration frames' false peaks above a logit of -4 fell from about
# 1480 to 1034-1082 (the teacher 1370), the shift to about -0.4, and the
# faint floor marks on the real frames went: every 20th frame holds no false
# find. What is left is the fish: beside another fish the detection goes to
# the neighbour (2-3 of the 5-7 misses), and recall slips a little as the
# run goes on, still below ZFD2R1's 0.988 held-out and 1.000 real.
# Over all 200 real frames the end finds 0.925 (1349/1459) at 0.991 (10
# false finds: 8 second detections of a found fish, 2 within a length of
# one, none away from every fish; fresh2's end 0.949 / 0.793 with 253 away
# from every fish, ZFD2R1 0.973 / 0.974). Of its 110 misses 44 are
# detections half to one length off, 34 went to a neighbour, 27 have none,
# 5 were refused by the verifier. Not yet ZFD2R1's recall: the fish-next-
# to-fish and the box placement are where the next steps would go.
env -u OMP_WAIT_POLICY $py distil_detector.py "$work/truthless.onnx" $f --heat-truth 0 --logit-square 1.0 \
  --init "$work/fresh2.onnx.pt" --seed 45 --lr 3e-4 --warmup 100 --minutes 20 --checkpoint-minutes 7
$py calibrate.py "$work/truthless.onnx.pt" "$work/truthless-cal.onnx" --threshold 0.15 --frames 1000 \
  --distractor-rate 1.0 --threads 3
$py fold_upsample_concat.py "$work/truthless-cal.onnx" "$work/truthless-fold.onnx"
$py candidate_figures.py "$work/truthless-fold.onnx" --frames "$work/heldout"
$py real_misses.py "$work/real-truthless" --detector "$work/truthless-fold.onnx" --no-crops
$py real_misses.py "$work/real-truthless-all" --step 1 --detector "$work/truthless-fold.onnx" --no-crops

# Heads at 1/4 (nets.FineCentreNet, --arch fine: 59.9 MMAC per 512 x 512
# view). FastCentreNet's 1/8 features come up by one more 2 x 2 transposed
# convolution to 8 channels, are added to the stem's own 1/4 map (its 4 x 4
# stride-4 convolution, now 8 channels), pass a plain 3 x 3 convolution at
# 1/4, and 1 x 1 heads read that: touching fish lie one or two stride-4
# cells apart, where FastCentreNet's heads wrote the four cells of a 1/8
# cell with no view of their neighbours. The last block at 1/32 is a plain
# 3 x 3 convolution (16 x 16 cells there: cheap).
#
# Timing first (bench_light_detector with ZORVELA_LIGHT_DESIGNS, random
# weights, 50 views of 512 x 512 in one batch; OpenCV 4.6 runs TBB with all
# 15 threads whatever OPENCV_FOR_THREADS_NUM or OMP_NUM_THREADS say; load
# average 3-10 / 8-10 / 16-18, one run each, ms per batch):
#                                          MMAC   run 1   run 2 (two reps)   run 3
#   ZFD2R1                                 612     861     728 / 767           -
#   FastCentreNet 16/32/48/64               47.6   481       -                 -
#   FastCentreNetQ 16/32/48/64              52.5   452     539 / 478          471
#   fine 8/32/48/64, plain 3 x 3 at 1/4     51.7   479     523 / 513           -
#   the same, separable at 1/4              44.5   418     462 / 469           -
#   the same, plain 3 x 3 at 1/32 (this)    59.9   513     478 / 458          420
#   fine 12/32/48/64                        69.7   492       -                 -
#   fine 16/32/48/64, separable at 1/4      61.3   532     523 / 618           -
#   fine 8/48/48/64 (wider 1/8)             70.0   510       -                 -
#   fine 8/48/64/96                         83.3   571       -                 -
#   this one, 1 x 1 conv + nearest resize
#     in place of the transposed conv to 1/4            56.8               383
#     in place of all three transposed convs            49.7               358
# On this machine the 2 x 2 transposed convolutions take most of every light
# design's time (up16 60-130 ms, the heads' 30-80 ms each, up32 30-80 ms
# from a 16 x 16 map), not the stem or the 3 x 3 at 1/4 (25-35 ms); the
# light family ran only 1.5-1.9 times faster than ZFD2R1 here, against 7-10
# times in the runs above. Resizes (run 3) were the cheaper way up this time.
$py light_designs.py "$work/designs-fine" fastq
$py light_designs.py "$work/designs-fine" fine
cp "$models/float/zorvela-fish-detector-zfd2r1.onnx" "$work/designs-fine/zfd2r1.onnx"
# (then bench_light_detector with ZORVELA_LIGHT_DESIGNS=$work/designs-fine)
#
# Trained from nothing on fresh patches with the heat map from the teacher
# alone (the mixture of the fresh runs above, --heat-truth 0 --logit-square
# 1), the heat bias starting at -7.5 (--heat-bias: the teacher's logits
# clamped at -8 average -7.5 on the cache; from the focal loss's -2.19 the
# squared logit term started at 93 and spent its first hundreds of steps
# pulling every cell down). Two render workers and two training threads
# (0.6-0.75 s a step of 64 at a load average of 10-18), one 58-minute run,
# 3e-3.
# Its curve (the 400 held-back patches: recall at precision 0.97, ZFD2R1
# 0.460 there; each checkpoint through the shipped file's calibration line:
# shift; held-out recall / precision / per 100 fish-free frames; real
# guppies every 20th frame recall / precision):
#   1078 steps (12 min)   patches 0.016  -0.946    0/254 = 0.000 / -     / 0   real 0.000 / -
#   2173 (24 min)                 0.021  -0.507   44/254 = 0.173 / 0.978 / 0   real 0.240 / 1.000
#   3269 (36 min)                 0.129  -0.460  121/254 = 0.476 / 0.984 / 3   real 0.600 / 1.000
#   4353 (48 min)                 0.226  -0.663  133/254 = 0.524 / 0.993 / 1   real 0.600 / 1.000
#   about 5280 (58 min, end)        -    -0.450  146/254 = 0.575 / 0.993 / 1   real 0.627 / 1.000
# From nothing, in one hour, as far as FastCentreNetQ came in three runs on
# the fixed cache (0.44-0.57, under a stricter calibration), and still
# rising at the end of its cosine;
# far from ZFD2R1 (251/254 = 0.988 / 0.996 / 1, real 1.000 / 0.985). Its
# background stays quiet (shift -0.45 to -0.66, no false find on the real
# frames); what it lacks is fish. Over all 200 real frames the end finds
# 0.650 (949/1459) at 1.000: of its 510 misses 317 have no detection (58
# of them beside another fish), 138 a detection half to one length off, 55
# went to a neighbour. Through the whole profile on the real frames
# (bench_light_detector with ZORVELA_LIGHT_DETECTOR, five cores by taskset,
# load average 20-26): 187 ms per 2304 x 2304 frame, 135 of them inference,
# against ZFD2R1's 644 and 590 and the threshold baseline's 17-19 (11x
# against ZFD2R1's 34x); recall beside another fish 0.31 against 0.96.
# The next steps: far longer training (its patch recall rose fastest in the
# last third), or the same body warm-started from a trained FastCentreNetQ
# with only the 1/4 path new.
g="--teacher $models/float/zorvela-fish-detector-zfd2r1.onnx --cache $work/patches --samples 12000 --refresh-teacher"
g="$g --arch fine --fresh-workers 2 --real 0.3 --clutter 0.45 --small 0.12 --negatives 0.3 --shoal 0.12 --lone 0.08"
g="$g --distil-all --empty-weight 2 --distil 1.0 --batch 64 --ema 0.999 --jitter 0.1 --threads 2 --check 400"
env -u OMP_WAIT_POLICY $py distil_detector.py "$work/fine.onnx" $g --heat-truth 0 --logit-square 1.0 --heat-bias -7.5 \
  --seed 72 --lr 3e-3 --warmup 300 --minutes 58 --checkpoint-minutes 12
$py calibrate.py "$work/fine.onnx.pt" "$work/fine-cal.onnx" --threshold 0.15 --frames 1000 --distractor-rate 1.0 \
  --threads 1
$py candidate_figures.py "$work/fine-cal.onnx" --frames "$work/heldout"
$py real_misses.py "$work/real-fine" --detector "$work/fine-cal.onnx" --no-crops

# The light network again (nets.FastCentreNetQ, 52.5 MMAC), with what the
# mid-size student taught: fresh patches (two render processes of one thread
# each beside a 2-thread training step of 64 at 0.55-0.7 s; about 75 new
# patches a second, so each is drawn about two to three times before it is
# replaced), the fresh runs' mixture, and the heat map from the teacher alone
# (--heat-truth 0 --logit-square 1; offset and size from the rendered boxes).
# It starts from the second run's averaged weights above ($work/fastq.onnx.pt,
# 12000 steps), 1e-3 with a short warmup, a cosine over 70 minutes.
# Through the shipped file's calibration line (shift; held-out recall /
# precision / per 100 fish-free frames; real guppies every 20th frame recall /
# precision; load average 9-17 from other work):
#   start (fastq.onnx.pt)  -1.889  152/254 = 0.598 / 0.994 / 3   real 0.733 / 0.772
#   a 3-minute trial (300 steps, 8e-4 at most; seed 61, a check only)
#                          -0.706  189/254 = 0.744 / 0.984 / 1   real 0.800 / 1.000
#   1104 steps (12 min)    -0.439  199/254 = 0.783 / 0.980 / 3   real 0.827 / 0.981
#   2301 (24 min)          -0.710  187/254 = 0.736 / 0.984 / 1   real 0.760 / 1.000
#   3485 (36 min)          -0.592  188/254 = 0.740 / 0.984 / 3   real 0.787 / 0.980
#   4629 (48 min)          -0.593  198/254 = 0.780 / 0.980 / 3   real 0.760 / 0.979
#   5851 (60 min)          -0.695  197/254 = 0.776 / 0.985 / 2   real 0.733 / 0.978
#   ~6870 (70 min, end)    -0.583  198/254 = 0.780 / 0.985 / 4   real 0.773 / 0.979
# (the 400 held-back patches, recall at precision 0.97: 0.265 at the start,
# then 0.291, 0.320, 0.286, 0.270, 0.284). A plateau from the first
# checkpoint on: the teacher-only heat map took the fish-free peaks down at
# once (the shift from -1.9 to -0.4 to -0.7; false peaks above a logit of -4
# on the calibration frames from 4354 to 1150-1450, the teacher 1370), but
# the validation frames' fish passed stay at 0.63-0.69 (ZFD2R1 0.955), and
# the boxes' loss hardly moves (0.76 to 0.73; the s4_12_24 student 0.57).
# The best, 1104 steps, over all 200 real frames: 0.847 (1236/1459) at 0.995
# (5 false finds, none away from every fish; the end 0.822 / 0.998; ZFD2R1
# 0.973 / 0.974); of its 223 misses 92 are detections half to one length
# off, 70 went to a neighbour, 57 have none, 4 were refused by the verifier.
# Through the whole profile on the real frames (bench_light_detector with
# ZORVELA_LIGHT_DETECTOR, every 10th frame), ZORVELA_CPU_INFERENCE_THREADS=3,
# load average 16-26: 252 ms per 2304 x 2304 frame (182 inference) against
# ZFD2R1's 997 (920) and the threshold baseline's 16-17 (15x against 63x);
# set to 1, load 16-18: 656 (523) against 2870 (2712) and 18-23. Held-out
# there 0.783 / 0.980 / 3, real 0.833 / 0.981, beside another fish 0.46
# (ZFD2R1 0.988 / 0.996 / 1, 0.980 / 0.984, 0.96). Far from ZFD2R1 still:
# this network's 1/8 grid places boxes and parts touching fish worse than
# the mid-size student on the same recipe, and it is still 15x the baseline.
q="--teacher $models/float/zorvela-fish-detector-zfd2r1.onnx --cache $work/patches --samples 12000 --refresh-teacher"
q="$q --arch fastq --fresh-workers 2 --real 0.3 --clutter 0.45 --small 0.12 --negatives 0.3 --shoal 0.12 --lone 0.08"
q="$q --distil-all --empty-weight 2 --distil 1.0 --batch 64 --ema 0.999 --jitter 0.1 --threads 2 --check 400"
env -u OMP_WAIT_POLICY OMP_NUM_THREADS=2 $py distil_detector.py "$work/fastq-fresh.onnx" $q --heat-truth 0 \
  --logit-square 1.0 --init "$work/fastq.onnx.pt" --seed 47 --lr 1e-3 --warmup 100 --minutes 70 --checkpoint-minutes 12
# Each checkpoint (the step it lands on depends on the machine's load):
# fastq has no resize, so there is nothing to fold.
for c in "$work"/fastq-fresh.onnx.*.pt "$work/fastq-fresh.onnx.pt"; do
  n=$(basename "$c" .pt)
  $py calibrate.py "$c" "$work/$n-cal.onnx" --threshold 0.15 --frames 1000 --distractor-rate 1.0 --threads 1
  $py candidate_figures.py "$work/$n-cal.onnx" --frames "$work/heldout"
  $py real_misses.py "$work/real-$n" --detector "$work/$n-cal.onnx" --no-crops
done
$py real_misses.py "$work/real-fastq-fresh-all" --step 1 --detector "$work/fastq-fresh.onnx.1104-cal.onnx" --no-crops

# The mid-size student (s4_12_24, 216.5 MMAC) again from the teacher's own
# sliced layers, this time straight on fresh patches with the heat map from
# the teacher alone, in one time-boxed run: 45 minutes, one render worker,
# four training threads, on a machine shared with five other builds (load
# average 45-90; twice killed for memory before this run got going, so it
# now asks to be the first to go). About 1170 steps of 64 (2.3-2.7 s a step).
# The 400 held-back patches, recall at precision 0.97: 0.000 at 214 steps,
# 0.114 at 727. Through the shipped file's calibration line (300 frames
# here; shift; held-out recall / precision / per 100 fish-free frames; real
# guppies every 20th frame recall / precision), in the same hour as
# ZFD2R1's own 0.988 / 0.996 / 1:
#    214 steps   -0.272   0.000 / - / 0   real 0.000 / -
#    727 steps   -1.850   0.000 / - / 0   real 0.000 / -
#   ~1170 (end)  -1.986   0.000 / - / 0   real 0.000 / -
# Without calibration (the teacher's logit scale) the end finds 0.303 of the
# held-out fish (77/254) at 0.951 and no real guppy. Far too short a run:
# the earlier rounds of this student needed 7000 steps from the same start
# to reach 0.595 held-out. Not shipped.
w=$work
f="--teacher $models/float/zorvela-fish-detector-zfd2r1.onnx --cache $w/patches --samples 4000 --refresh-teacher"
f="$f --arch s4_12_24 --slice-teacher --fresh-workers 1 --real 0.3 --clutter 0.45 --small 0.12 --negatives 0.3"
f="$f --shoal 0.12 --lone 0.08 --distil-all --empty-weight 2 --distil 1.0 --batch 64 --ema 0.999 --jitter 0.1"
f="$f --threads 4 --check 400"
env -u OMP_WAIT_POLICY OMP_NUM_THREADS=4 $py distil_detector.py "$w/s4.onnx" $f --heat-truth 0 --logit-square 1.0 \
  --seed 811 --lr 1e-3 --warmup 200 --minutes 45 --checkpoint-minutes 15
for c in "$w"/s4.onnx.*.pt "$w/s4.onnx.pt"; do
  n=$(basename "$c" .pt)
  $py calibrate.py "$c" "$w/$n-cal.onnx" --threshold 0.15 --frames 300 --distractor-rate 1.0 --threads 3
  $py fold_upsample_concat.py "$w/$n-cal.onnx" "$w/$n-fold.onnx"
  $py candidate_figures.py "$w/$n-fold.onnx" --frames "$w/heldout"
  $py real_misses.py "$w/real-$n" --detector "$w/$n-fold.onnx" --no-crops
done

# Pruned from the shipped ZFD2R1 itself, only where its decoder is widest
# (prune_detector.py, one round: head and p4 16 -> 12 channels, p8 32 -> 24,
# the channels of least first-order cost dropped, their mean folded into
# the readers' biases; 524.7 MMAC a view, 461.8 once folded), then fine-tuned
# towards the unpruned network's heat map on fresh patches: two renderers of
# one thread each (a third was killed for memory), the real-tank share 0.35
# with 8 in 20 of those drawn from train_shoal, clutter 0.4, small fish 0.12,
# fish-free 0.3; four training threads, 1000 steps of 32 at 4e-4 in 28
# minutes (1.0-2.7 s a step at a load average of 40-90). Through the shipped
# file's calibration line (shift -0.350; 1143 of the 1293 validation fish
# peaks pass, ZFD2R1 0.955 of them) and folded: held-out 240/254 = 0.945 /
# 1.000 / 1, real guppies on the benchmark's 20 frames 0.867 / 1.000, against
# ZFD2R1's 0.988 / 0.996 / 1 and 0.980 / 0.984. Its time buys little over
# the folded ZFD2R1: one view on one thread of the executor 17.8 against
# 19.4 ms, a real 2304 x 2304 frame 644 against 674 ms (the threshold
# baseline 60 ms; load 59, 29 Dec 2026). Not shipped: pruning at 1/4 costs
# fish first and saves little time there.
z="$models/float/zorvela-fish-detector-zfd2r1.onnx"
mkdir -p "$work/fresh-s"
for s in 514 515; do
  OMP_NUM_THREADS=1 $py prune_detector.py render "$work/fresh-s" --teacher "$z" --seed $s --shards 2000 --real 0.35 \
    --clutter 0.4 --small 0.12 --negatives 0.3 --shoal 0.4 &
done
w="16,24,32,48,64,12,48,24"
env -u OMP_WAIT_POLICY $py prune_detector.py prune "$work/prune-head" --teacher "$z" --fresh "$work/fresh-s" --lr 4e-4 \
  --distil 1 --logits 1 --focal 0 --threads 4 --seed 611 --frames 200 --steps 1000 --rounds "$w"
kill $(jobs -p)
$py calibrate.py "$work/prune-head/round1.pt" "$work/prune-head.onnx" --threshold 0.15 --frames 1000 \
  --distractor-rate 1.0 --threads 3
$py fold_upsample_concat.py "$work/prune-head.onnx" "$work/prune-head-fold.onnx"
$py candidate_figures.py "$work/prune-head-fold.onnx" --frames "$work/heldout"
# (then bench_detection_core with ZORVELA_LIGHT_DETECTOR="$work/prune-head-fold.onnx")

# Pruned hard from the shipped ZFD2R1 and distilled long (distil_pruned.py):
# four rounds of pruning by the channels' first-order cost, 800 steps of 32
# after each of the first three, then an open-ended round at the last widths
# (8, 12, 24, 40, 64, head 8, p16 32, p8 12: 223.6 MMAC a 512 x 512 view,
# 197.4 once folded) on a 40000-step cosine. Two renderer processes write
# patches with the teacher's maps (train_real, 8 in 20 of those from
# train_shoal, clutter, small fish, fish-free patches with distractors only)
# into the run folder, which lives outside the repository so that a later
# session goes on with --resume (the same command plus --resume; the
# renderers go on after their newest shard). Every 12 minutes the averaged
# weights are saved (stepN.pt) and scored in log.txt: the calibration shift
# on 300 validation frames and, through it, the held-out renderer's recall,
# precision and peaks per 100 fish-free frames (whole frames letterboxed to
# 512, not the detection core's tiles; candidate_figures.py gives those).
run=/work/train-cache/student/run1
r="12,20,32,48,64,12,40,24;12,16,28,48,64,10,32,20;10,14,24,44,64,8,32,16;8,12,24,40,64,8,32,12"
env -u OMP_WAIT_POLICY nice -n 10 $py distil_pruned.py "$run" --teacher "$models/float/zorvela-fish-detector-zfd2r1.onnx" \
  --rounds "$r" --round-steps 800 --threads 5 --minutes 90
# (later sessions: the same line with --resume)
$py distil_pruned.py "$run" --best "$work/pruned.pt"
$py calibrate.py "$work/pruned.pt" "$work/pruned-cal.onnx" --threshold 0.15 --frames 1000 --distractor-rate 1.0 \
  --threads 3
$py fold_upsample_concat.py "$work/pruned-cal.onnx" "$work/pruned-fold.onnx"
$py candidate_figures.py "$work/pruned-fold.onnx" --frames "$work/heldout"
$py real_misses.py "$work/real-pruned" --detector "$work/pruned-fold.onnx" --no-crops
# (then bench_detection_core with ZORVELA_LIGHT_DETECTOR="$work/pruned-fold.onnx")

# The same student behind a stride-4 stem (distil_pruned.py --start): the
# pruned run's snapshot at 24822 steps pruned once more at 1/4 and 1/8 (12
# to 8 and 24 to 16 channels: 8, 8, 16, 40, 64, head 8, p16 32, p8 12), its
# 1/2 layer and first 1/4 one replaced by a 5 x 5 stride-4 convolution padded
# by 2 (fitted by least squares to the 1/4 map they made, 0.16 of its
# variance left, then 400 steps alone towards the second 1/4 layer), every
# later layer the snapshot's own; 164.4 MMAC a view, about 0.37 of the folded
# ZFD2R1's one-view time untrained. Then one round at those widths on a
# 20000-step cosine from 3e-4, three training threads beside the first run.
# The held-out check's frames are the first run's (the same seeds): linked,
# not rendered again. Through the shipped file's calibration line and
# folded (held-out recall / precision / per 100 distractor frames; real
# guppies on the benchmark's 20 frames; a real frame's time as a share of
# the folded ZFD2R1's in the same run), after
#    2623 steps   0.882 / 0.991 / 1   real 0.753 / 1.000   0.51 (load 37)
#    5642 steps   0.894 / 0.983 / 1   real 0.847 / 1.000   0.50 (load 42)
#    7718 steps   0.874 / 0.987 / 0   real 0.707 / 1.000   0.51 (load 36)
#    9330 steps   0.886 / 0.991 / 0   real 0.753 / 1.000   0.51 (load 58)
# against ZFD2R1's 0.988 / 0.996 / 1 and 0.980 / 0.984. Not shipped.
run2=/work/train-cache/student/run2
mkdir -p "$run2"
ln -f "$run/check-160-100-300.npz" "$run2/" 2>/dev/null || true
env -u OMP_WAIT_POLICY nice -n 10 $py distil_pruned.py "$run2" --teacher "$models/float/zorvela-fish-detector-zfd2r1.onnx" \
  --start "$run/step24822.pt" --rounds "8,8,16,40,64,8,32,12" --stem 4 --stem-kernel 5 --final-steps 20000 \
  --lr 3e-4 --threads 3 --seed 900
# (it stops at the cosine's end; later sessions: the same line with --resume, --threads up to 6 once the
# first run has ended)
$py distil_pruned.py "$run2" --best "$work/stem5.pt"
$py calibrate.py "$work/stem5.pt" "$work/stem5-cal.onnx" --threshold 0.15 --frames 1000 --distractor-rate 1.0 \
  --threads 3
$py fold_upsample_concat.py "$work/stem5-cal.onnx" "$work/stem5-fold.onnx"
$py candidate_figures.py "$work/stem5-fold.onnx" --frames "$work/heldout"
# (then bench_detection_core with ZORVELA_LIGHT_DETECTOR="$work/stem5-fold.onnx")

# The same ZFD2R1 in 8-bit integers (numpy and onnx only): ranges from 48
# rendered patches, weights on 7-bit grids per output channel; its reference
# is the test fixture's (v2/local/common/tests/data/zfd2r1_int8.*). Held-out
# 0.980 / 0.992 / 1, real 0.973 / 0.976 (all 200 frames 0.975 at 0.973);
# one view 0.54-0.56 of ZFD2R1's time, a real frame 0.60-0.64. The trackers
# kept their accuracy with it (bench_live_tracker, bench_sidepair_tracker):
# shipped as the profile's file, the float network kept in models/float.
$py quantize_detector.py "$models/float/zorvela-fish-detector-zfd2r1.onnx" "$work/zfd2r1-int8.onnx" --reference
$py candidate_figures.py "$work/zfd2r1-int8.onnx" --frames "$work/heldout"
# (then bench_detection_core with ZORVELA_LIGHT_DETECTOR="$work/zfd2r1-int8.onnx")
cp "$work/zfd2r1-int8.onnx" "$models/detectors/zorvela-fish-detector-zfd2r1.onnx"
$py quantized_reference.py "$models/detectors/zorvela-fish-detector-zfd2r1.onnx"
$py print_constants.py

# The fishness verifier in 8-bit integers, the same recipe on its own crops:
# the float network (models/float) folded, ranges from 48 of its training
# crops (train, train_clutter, train_small, train_real twice, wide jitter;
# seeds from 940 000 000), weights on 7-bit grids. Held-out: keeps 248 of
# 254 fish crops (float 249), refuses 608 of 614 distractor crops (608);
# real guppies 0.973 / 0.976 on the benchmark's 20 frames (unchanged), all
# 200 frames 0.974 (1421 of 1459) at 0.973 (0.975 at 0.973 with the float
# verifier); its time in a real frame 3.9-5.0 ms against 6.7-7.2 (about 8
# crops a frame). Shipped under its own name, the float file in models/float.
$py fold_upsample_concat.py "$models/float/zorvela-fishness-verifier-zfd2.onnx" "$work/verifier-fold.onnx"
$py quantize_detector.py "$work/verifier-fold.onnx" "$work/verifier-int8.onnx" --crops
# (then bench_detection_core with ZORVELA_LIGHT_DETECTOR naming the shipped detector and
# ZORVELA_LIGHT_VERIFIER the candidate, and real_misses.py --step 1 --verifier it)
cp "$work/verifier-int8.onnx" "$models/detectors/zorvela-fishness-verifier-zfd2.onnx"
$py quantized_reference.py "$models/detectors/zorvela-fishness-verifier-zfd2.onnx"
$py print_constants.py
