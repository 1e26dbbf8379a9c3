#!/bin/sh
# The recipe of the product's model files, from nothing to models/: renders
# the training frames, trains each network with fixed seeds and step counts,
# exports it and writes its reference beside it. Development time only: needs
# Debian's python3-torch and python3-h5py, which the product does not install.
# Afterwards put the printed lines into the detection core's table of expected
# model files (product_model_integrity in detection_core/src/profiles.cpp).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
models="$here/../../models"
work=${WORK:-$(mktemp -d)}
py=/usr/bin/python3
export OMP_WAIT_POLICY=PASSIVE
cd "$here"
d="$models/detectors"
f="$models/fishmodels"
mkdir -p "$d" "$f"

# Fish detector: plain tanks first, then cluttered ones, then small fish;
# calibrated to each profile's threshold (0.125 for ZFD1, 0.15 for ZFD2R1).
$py train_detector.py "$work/det1.onnx" --seed 1 --steps 2950 --samples 8000
$py train_detector.py "$work/det2.onnx" --seed 21 --steps 3600 --samples 10000 --clutter 0.6 --lr 1.5e-3 \
  --init "$work/det1.onnx.pt"
$py train_detector.py "$work/det3.onnx" --seed 31 --steps 3000 --samples 10000 --clutter 0.8 --lr 1e-3 \
  --init "$work/det2.onnx.pt"
$py train_detector.py "$work/det4.onnx" --seed 41 --steps 2400 --samples 9000 --clutter 0.4 --small 0.4 --lr 8e-4 \
  --init "$work/det3.onnx.pt"
$py train_detector.py "$work/det5.onnx" --seed 51 --steps 2400 --samples 9000 --clutter 0.5 --small 0.3 --lr 5e-4 \
  --init "$work/det4.onnx.pt"
$py calibrate.py "$work/det5.onnx.pt" "$work/base.onnx" --threshold 0.15
# Then longer runs on cluttered tanks, the last with a larger share of
# patches that hold distractors only, each starting from the exported network
# before it (normalisation frozen).
$py train_detector.py "$work/det6.onnx" --seed 64 --steps 6000 --samples 24000 --clutter 0.7 --small 0.1 --lr 3e-4 \
  --threads 4 --init-exported "$work/base.onnx"
$py train_detector.py "$work/det7.onnx" --seed 67 --steps 5000 --samples 24000 --clutter 0.8 --small 0.15 --lr 1.5e-4 \
  --threads 4 --init-exported "$work/det6.onnx"
$py train_detector.py "$work/det8.onnx" --seed 70 --steps 4000 --samples 20000 --clutter 0.8 --small 0.1 --negatives 0.3 \
  --lr 1.5e-4 --threads 4 --init-exported "$work/det7.onnx"
$py train_detector.py "$work/det9.onnx" --seed 71 --steps 4000 --samples 20000 --clutter 0.8 --small 0.15 --negatives 0.3 \
  --lr 1e-4 --threads 2 --init-exported "$work/det8.onnx"
DET=det9
# Both thresholds also keep peaks in validation frames without fish to one per 100.
$py calibrate.py "$work/$DET.onnx.pt" "$work/zfd1.onnx" --threshold 0.125 --frames 1000 --distractor-rate 1.0 --threads 3
$py calibrate.py "$work/$DET.onnx.pt" "$work/zfd2r1.onnx" --threshold 0.15 --frames 1000 --distractor-rate 1.0 --threads 3
# Verifier: the calibrated ZFD2R1 network, trained on to answer for the
# crop's middle (normalisation frozen) with crops of plain, cluttered,
# small-fish and (twice as often) real-tank frames, whose schools put fish
# beside, across and over one another; tile-like jitter of the boxes, and
# negatives whose middle holds no part of a fish.
$py train_verifier.py "$work/verifier-raw.onnx" --init-exported "$work/zfd2r1.onnx" --seed 202 --steps 1200 \
  --frames 6000 --configs train,train_clutter,train_small,train_real,train_real --wide \
  --cache "$work/verifier-crops" --workers 5 --threads 3 --batch 32 --lr 3e-4
# Its answer then refuses the validation crops' non-fish as firmly as the
# verifier it replaces (the file in models/ before the copy below; the one it
# replaced had SHA-256 07bde69f5cd2d11f...).
$py calibrate_verifier.py "$work/verifier-raw.onnx.pt" "$work/verifier.onnx" --match "$models/float/zorvela-fishness-verifier-zfd2.onnx"
# ZFD2R1 then learns close shoals and straight top-view fish: a short
# fine-tune whose batches replay the original mixture (the start's heat map as
# a second target, on shoal, lone-fish and real-tank patches only away from the
# fish), its weights averaged half and half with the start's and recalibrated.
# Its replayed patches: the light detector's 12000 (seed 201), rendered once, no step trained.
$py distil_detector.py "$work/tune-render.onnx" --teacher "$work/zfd2r1.onnx" --cache "$work/tune-cache" --samples 12000 \
  --seed 201 --steps 0
$py tune_detector.py "$work/zfd2r1.onnx" "$work/zfd2r1-tuned.onnx" --cache "$work/tune-cache" --shoal 3000 \
  --shoal-share 0.25 --lone 2000 --lone-share 0.125 --distil 15 --distil-configs 0,1,2 --outside-configs 3 \
  --lr 5e-5 --steps 600 --checkpoint-every 200 --threads 2 --seed 404
$py blend_detector.py "$work/zfd2r1.onnx" "$work/zfd2r1-tuned.onnx.pt" 0.5 "$work/zfd2r1-blend.pt"
$py calibrate.py "$work/zfd2r1-blend.pt" "$work/zfd2r1-shoals.onnx" --threshold 0.15 --frames 1000 --distractor-rate 1.0 \
  --threads 2
# Temporal detector networks, one per view.
$py train_temporal.py "$work/side.onnx" --view side --seed 3 --steps 1500 --samples 4000
$py train_temporal.py "$work/top-first.onnx" --view top --seed 5 --steps 1500 --samples 4000
# The top view's network trained on (normalisation frozen) with more clips
# without a fish and cluttered tanks beside plain ones, so empty tanks stay
# below its threshold.
$py train_temporal.py "$work/top.onnx" --view top --seed 107 --samples 5000 --steps 1200 --batch 16 --workers 4 \
  --threads 4 --fish-rate 0.6 --configs train,train_clutter --lr 3e-4 --init-exported "$work/top-first.onnx"
# Then four rounds of hard negatives on top of it: each renders thousands of
# fish-free clips of the training configurations, keeps those the network
# before peaks highest on, and trains on them beside the usual clips (more of
# them with a fish each round, small fish and light tanks among them) with a
# margin on the strongest cell. No shift of the heat map afterwards: the
# margin brackets the threshold.
t="--view top --batch 16 --workers 3 --threads 3 --peak-margin 1 --half-priors"
$py train_temporal.py "$work/top-m1.onnx" $t --seed 111 --samples 5000 --steps 2000 --hard-negatives 12000 \
  --hard-keep 2500 --lr 3e-4 --fish-rate 0.6 --configs train,train_clutter --init-exported "$work/top.onnx"
$py train_temporal.py "$work/top-m2.onnx" $t --seed 121 --samples 6000 --steps 1500 --hard-negatives 8000 \
  --hard-keep 2000 --lr 2e-4 --fish-rate 0.75 --configs train,train_clutter,train_real --init-exported "$work/top-m1.onnx"
$py train_temporal.py "$work/top-m3.onnx" $t --seed 131 --samples 6000 --steps 1500 --hard-negatives 4000 \
  --hard-keep 1500 --margin-probs 0.1,0.5 --lr 2e-4 --fish-rate 0.85 --configs train,train_clutter,train_small,train_real \
  --init-exported "$work/top-m2.onnx"
$py train_temporal.py "$work/top-m4.onnx" $t --seed 141 --samples 6000 --steps 1500 --hard-negatives 3000 \
  --hard-keep 1200 --margin-probs 0.1,0.5 --lr 1.5e-4 --fish-rate 0.85 --configs train,train_clutter,train_small,train_real \
  --init-exported "$work/top-m3.onnx"
# The side view's network: one round of the same hard negatives (fish-free
# training clips it peaks highest on), with a margin bracketing its lower
# threshold.
$py train_temporal.py "$work/side-m1.onnx" --view side --batch 16 --workers 3 --threads 6 --peak-margin 1 \
  --half-priors --margin-probs 0.015,0.1 --seed 113 --samples 5000 --steps 2000 --hard-negatives 8000 \
  --hard-keep 2500 --lr 3e-4 --fish-rate 0.6 --configs train,train_clutter --init-exported "$work/side.onnx"
$py temporal_heldout.py "$work/side-m1.onnx" --view side
$py temporal_heldout.py "$work/top-m4.onnx" --view top
# Then a chain of rounds on top of top-m4 (fish and mined clips also on grainy
# floors, more still fish, a stronger margin, mined still blobs with something
# touching them, a moving average of the weights exported), picked by
# temporal_validation.py --clips 1000 --configs $c.
c=train,train_clutter,train_small,train_real,train_grain
r="--view top --batch 16 --workers 3 --threads 3 --half-priors --ema 0.998 --still-rate 0.35 --plain-rate 0.1
   --hard-plain-rate 0.1 --configs $c --hard-configs $c"
$py train_temporal.py "$work/top-n1.onnx" $r --peak-margin 3 --margin-probs 0.1,0.45 --seed 181 --samples 6000 \
  --steps 1800 --hard-negatives 8000 --hard-keep 2000 --lr 1.5e-4 --fish-rate 0.85 --init-exported "$work/top-m4.onnx"
$py train_temporal.py "$work/top-n2.onnx" $r --peak-margin 2 --margin-probs 0.1,0.5 --seed 191 --samples 6000 \
  --steps 1500 --hard-negatives 6000 --hard-keep 1500 --lr 1e-4 --fish-rate 0.9 --init-exported "$work/top-n1.onnx"
for k in 3 4; do  # seeds 201, 211
  $py train_temporal.py "$work/top-n$k.onnx" $r --peak-margin 2 --margin-probs 0.1,0.5 --seed $((171 + 10 * k)) \
    --samples 6000 --steps 1500 --hard-negatives 6000 --hard-keep 1500 --hard-pair-rate 0.4 --lr 1e-4 --fish-rate 0.9 \
    --init-exported "$work/top-n$((k - 1)).onnx"
done
$py train_temporal.py "$work/top-n5.onnx" $r --peak-margin 2 --margin-probs 0.1,0.5 --seed 221 --samples 5000 \
  --steps 1200 --hard-negatives 5000 --hard-keep 1250 --hard-pair-rate 0.4 --lr 1e-4 --fish-rate 0.92 \
  --init-exported "$work/top-n4.onnx"
# Not shipped: top-n6, the same from top-n5 with --seed 231; and calibrate_temporal.py on top-n5
# (shifting its heat bias only moves along the same trade-off):
# $py calibrate_temporal.py "$work/top-n5.onnx.pt" "$work/top-n5-cal.onnx" --view top --match "$work/top-m4.onnx"
# The top profile runs without the prior plane, so the last two rounds train
# with it empty. The first also mines still fish: of 4000 training clips with
# a still fish it keeps the 1000 the network scores lowest near the fish (it
# finds more fish and fires more often); the second mines fish-free clips
# with that network and quiets it again.
$py train_temporal.py "$work/top-q1.onnx" $r --peak-margin 2 --margin-probs 0.1,0.5 --seed 241 --samples 5000 \
  --steps 1200 --hard-negatives 5000 --hard-keep 1250 --hard-pair-rate 0.4 --hard-positives 4000 --hard-pos-keep 1000 \
  --no-prior --lr 1e-4 --fish-rate 0.92 --init-exported "$work/top-n5.onnx"
$py train_temporal.py "$work/top-q2.onnx" $r --peak-margin 2 --margin-probs 0.1,0.5 --seed 251 --samples 5000 \
  --steps 1200 --hard-negatives 6000 --hard-keep 1500 --hard-pair-rate 0.4 --no-prior --lr 1e-4 --fish-rate 0.9 \
  --init-exported "$work/top-q1.onnx"
# The same two rounds once more from top-n5, with fewer and less extreme still
# fish (the lower half of 2000) and other seeds.
$py train_temporal.py "$work/top-q3.onnx" $r --peak-margin 2 --margin-probs 0.1,0.5 --seed 261 --samples 4000 \
  --steps 1000 --hard-negatives 5000 --hard-keep 1250 --hard-pair-rate 0.4 --hard-positives 2000 --hard-pos-keep 1000 \
  --no-prior --lr 1e-4 --fish-rate 0.92 --init-exported "$work/top-n5.onnx"
$py train_temporal.py "$work/top-q4.onnx" $r --peak-margin 2 --margin-probs 0.1,0.5 --seed 271 --samples 4000 \
  --steps 1000 --hard-negatives 5000 --hard-keep 1250 --hard-pair-rate 0.4 --no-prior --lr 1e-4 --fish-rate 0.9 \
  --init-exported "$work/top-q3.onnx"
$py temporal_validation.py "$work/top-m4.onnx" "$work/top-n5.onnx" "$work/top-q2.onnx" "$work/top-q4.onnx" --view top \
  --clips 1000 --configs $c
$py temporal_heldout.py "$work/top-q4.onnx" --view top
# Not shipped: calibrate_temporal.py on top-q4 to top-q2's found fish (shift -0.40) gives 112 held-out fish and 0 peaks.
# $py calibrate_temporal.py "$work/top-q4.onnx.pt" "$work/top-q4-cal.onnx" --view top --match "$work/top-q2.onnx"
# Not shipped: two rounds from top-q4 whose mined fish-free clips are half short thin threads on a smooth,
# light floor (top-q4's one held-out alarm), the first also on the 700 of 1500 still fish it scored lowest.
# r1 finds more and fires far more (validation 490 of 523 found, 35 of 477 fish-free peaks; held-out 116 and 8);
# r2 quiets it again but not enough (validation 481 and 21 against top-q4's 480 and 17; held-out 117 and 5,
# clip 189 below the threshold now, five others above it).
# $py train_temporal.py "$work/top-r1.onnx" $r --peak-margin 2 --margin-probs 0.1,0.5 --seed 281 --samples 3000 \
#   --steps 700 --hard-negatives 4000 --hard-keep 1000 --hard-pair-rate 0.3 --hard-thread-rate 0.5 \
#   --hard-positives 1500 --hard-pos-keep 700 --no-prior --lr 8e-5 --fish-rate 0.9 --init-exported "$work/top-q4.onnx"
# $py train_temporal.py "$work/top-r2.onnx" $r --peak-margin 2 --margin-probs 0.1,0.5 --seed 291 --samples 3000 \
#   --steps 800 --hard-negatives 5000 --hard-keep 1250 --hard-pair-rate 0.3 --hard-thread-rate 0.5 --no-prior \
#   --lr 1e-4 --fish-rate 0.9 --init-exported "$work/top-r1.onnx"
# calibrate_temporal.py on top-r2 to top-q4's found fish shifts it +0.25 (its own clips: 458 found, 26 peaks against
# top-q4's 457 and 19): validation 486 and 25, held-out 118 and 8, so not shipped either.
# $py calibrate_temporal.py "$work/top-r2.onnx.pt" "$work/top-r2-cal.onnx" --view top --match "$work/top-q4.onnx"
# The shipped top network: four rounds from top-q4 at a low learning rate, each on a wide set of the
# fish-free training clips top-q4 peaks highest on (all kinds: touching pairs, plain blobs, a few thin
# threads), fish clips replayed at 0.9, with anchor terms that hold each clip's strongest cells to top-q4's
# (fish cells no weaker, cells away from fish no stronger), then the mean of the four's weights. Rounds
# a2, a3 and a6 share one clip set (--clip-cache only saves rendering it again); a5 also replays the 800
# still-or-moving fish top-q4 finds with the lowest score. Picked on the 1000 validation clips: a3 alone
# had the fewest fish-free peaks (480 of 523 found, 15 of 477; held-out 115 and 0), then the mean (482 and
# 16 against top-q4's 480 and 17; held-out 117 and 0, on 1000 held-out clips 481 and 11 against 481 and 12).
a="--view top --batch 16 --workers 2 --threads 2 --half-priors --ema 0.998 --still-rate 0.35 --plain-rate 0.1
   --hard-plain-rate 0.1 --configs $c --hard-configs $c --peak-margin 2 --margin-probs 0.1,0.5 --no-prior --lr 5e-5
   --fish-rate 0.9 --hard-pair-rate 0.3 --init-exported $work/top-q4.onnx"
s301="--seed 301 --samples 4000 --steps 800 --hard-negatives 8000 --hard-keep 2000 --hard-thread-rate 0.15
   --clip-cache $work/clips-301.npz"
$py train_temporal.py "$work/top-a2.onnx" $a $s301 --anchor 4
$py train_temporal.py "$work/top-a3.onnx" $a $s301 --anchor 1 --anchor-peaks 2
$py train_temporal.py "$work/top-a6.onnx" $a $s301 --anchor 2 --anchor-peaks 6
$py train_temporal.py "$work/top-a5.onnx" $a --seed 321 --samples 4000 --steps 900 --hard-negatives 8000 \
  --hard-keep 2000 --hard-thread-rate 0.05 --hard-positives 3000 --hard-pos-keep 800 --hard-pos-found \
  --hard-pos-still 0.7 --anchor 2 --anchor-peaks 4
$py average_temporal.py "$work/top-s1.onnx" "$work/top-a2.onnx" "$work/top-a3.onnx" "$work/top-a5.onnx" \
  "$work/top-a6.onnx"
rm -f "$work/clips-301.npz"
$py temporal_validation.py "$work/top-q4.onnx" "$work/top-s1.onnx" --view top --clips 1000 --configs $c
$py temporal_heldout.py "$work/top-s1.onnx" --view top --clips 240
# Not part of it: the same round with --anchor 1 alone (top-a1: validation 477 and 15, held-out 115 and 1),
# and one from its own clips (--seed 311, 10000 mined, 2500 kept, --anchor 4 --anchor-peaks 2, 900 steps:
# 478 and 17, held-out 116 and 1). Alone a2 gave 480 and 16 (held-out 116 and 1), a5 485 and 19 (117 and 2),
# a6 479 and 15 (117 and 0). calibrate_temporal.py to top-q4's found fish shifts a6 by +0.25 and a5 by +0.10
# (more fish-free peaks on its own clips), so neither was calibrated.
# Pose-class classifier.
$py train_classifier.py "$work/pose.keras" --seed 4 --steps 1500

cp "$work/zfd1.onnx" "$d/zorvela-fish-detector-zfd1.onnx"
# ZFD2R1 ships with its decoder folded (each upsample, concatenation and 3 x 3
# convolution as a transposed convolution beside a plain one): the same
# outputs within 1e-5 for 523 instead of 612 million multiply-adds a view.
$py fold_upsample_concat.py "$work/zfd2r1-shoals.onnx" "$work/zfd2r1-shoals-fold.onnx"
# It ships in 8-bit integers (build_light.sh's last round): the float network
# stays in models/float as the quantizer's input and the light rounds' teacher.
mkdir -p "$models/float"
cp "$work/zfd2r1-shoals-fold.onnx" "$models/float/zorvela-fish-detector-zfd2r1.onnx"
$py quantize_detector.py "$models/float/zorvela-fish-detector-zfd2r1.onnx" "$d/zorvela-fish-detector-zfd2r1.onnx"
# The verifier too: its float network (kept in models/float, not installed)
# folded like ZFD2R1's decoder, then quantized on its own training crops
# (seeds from 940 000 000, never held-out or real ones).
cp "$work/verifier.onnx" "$models/float/zorvela-fishness-verifier-zfd2.onnx"
$py fold_upsample_concat.py "$models/float/zorvela-fishness-verifier-zfd2.onnx" "$work/verifier-fold.onnx"
$py quantize_detector.py "$work/verifier-fold.onnx" "$d/zorvela-fishness-verifier-zfd2.onnx" --crops
cp "$work/side-m1.onnx" "$d/zorvela-zezivo-duridaze-rozi-v2-adult-side.onnx"
cp "$work/top-s1.onnx" "$d/zorvela-zezivo-duridaze-rozi-atlas-v1-adult-top.onnx"
cp "$work/pose.keras" "$f/zorvela_fish_LR_74000.keras"

$py make_reference.py detector "$work/zfd1.onnx.pt" "$d/zorvela-fish-detector-zfd1.onnx"
$py quantized_reference.py "$d/zorvela-fish-detector-zfd2r1.onnx"
# (the float network writes the crops' PNG; the 8-bit file's outputs on them replace its JSON)
$py make_reference.py verifier "$work/verifier.onnx.pt" "$d/zorvela-fishness-verifier-zfd2.onnx"
$py quantized_reference.py "$d/zorvela-fishness-verifier-zfd2.onnx"
$py make_reference.py temporal-side "$work/side-m1.onnx.pt" "$d/zorvela-zezivo-duridaze-rozi-v2-adult-side.onnx"
$py make_reference.py temporal-top "$work/top-s1.onnx.pt" "$d/zorvela-zezivo-duridaze-rozi-atlas-v1-adult-top.onnx"
$py make_reference.py classifier "$work/pose.keras.pt" "$f/zorvela_fish_LR_74000.keras"

# The shoal runtime's identity network: closed form, writes its own reference.
$py train_identity.py "$d/zorvela-rodiza-v19-adult-shoal-side.onnx" --seed 19 --individuals 96 --per 12

# The plate pose network: the constructed filters (make_plate_pose.py) with
# their still path and its trained verifier; writes its own reference.
$py train_plate_pose.py v57 "$d/zorvela-fry-plate-pose-v57.onnx" --seed 57 --still --half --textures 0.5 --empty 0.3 \
  --clips 24 --steps 600 --threads 4 --no-check
# The older plate lane's network on well crops, made the same way: a first
# run, then more steps from it on crops of other plates, its still maps
# counting until the moving maps' widest darkness reaches 0.2; written out
# with its still darkness a tenth stronger, at half the resolution as V57
# is (no steps: the second run's weights).
$py train_plate_pose.py v17 "$work/plate-v17-first.onnx" --seed 17 --still --textures 0.5 --clips 20 --steps 600 \
  --threads 4 --no-check
$py train_plate_pose.py v17 "$work/plate-v17-second.onnx" --seed 18 --still --textures 0.5 --clips 20 --steps 500 \
  --threads 4 --init "$work/plate-v17-first.onnx" --lr 2e-3 --verdict-weight 2 --open-until 0.2 --no-check
$py train_plate_pose.py v17 "$d/zorvela-fry-plate-pose-v17.onnx" --still --half --steps 0 \
  --init "$work/plate-v17-second.onnx" --open-until 0.2 --still-gain 1.1 --no-check

$py print_constants.py "$d"

# The template fish-pose model and its rendered data set (no torch: the
# product's own builder and trainer, run over the built modules).
$py make_fish_pose.py "${LOCAL:-$here/../../build/runtime/local}" "$models/keypoint"
