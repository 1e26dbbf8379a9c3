"""The shipped fish-pose data set and template model, from rendered videos.

Renders a few short top-view videos of one swimming fish (render.py's fish,
moved along a path and turned to face its travel), writes their JSON tracks,
builds the labelling data set with the product's own builder, labels every
crop with the fish's known head, tail tip and midline, registers the data set
as redistributable, exports it into the bundle and trains the template model
from the bundle. Runs on Debian's python3 over the built modules:

    python3 make_fish_pose.py <runtime local dir> <models/keypoint dir>
"""
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import render

DATASET_ID = "zorvela-rendered-fish-pose-v1"
WIDTH, HEIGHT, FRAMES, FPS = 320, 240, 48, 24.0
VIDEOS = 6
POINTS = 7


def swim(seed):
    """Frames (RGB) and per-frame (centre, box, keypoints) of one video."""
    cfg = render.CONFIGS["train"]
    rng = np.random.default_rng(1000 + seed)
    bg = render.background(rng, HEIGHT, WIDTH, cfg, "top")
    p = render.fish_params(rng, cfg, "top", HEIGHT, WIDTH, length=float(rng.uniform(44.0, 80.0)))
    p["bright"] = False
    x0, y0 = rng.uniform(90, WIDTH - 90), rng.uniform(70, HEIGHT - 70)
    radius, phase, turn = rng.uniform(30, 55), rng.uniform(0, 2 * math.pi), rng.choice([-1.0, 1.0])
    frames, truth = [], []
    for f in range(FRAMES):
        a = phase + turn * f * 0.07
        cx, cy = x0 + radius * math.cos(a), y0 + radius * math.sin(a)
        # Facing the direction of travel along the circle.
        p["heading"] = a + turn * math.pi / 2
        img = bg.copy()
        box = render.paint_fish(img, p, cx, cy)
        frames.append(render.finish(img, np.random.default_rng(seed * 1000 + f), cfg))
        truth.append(((cx, cy), box, render.fish_keypoints(p, cx, cy, POINTS)))
    return frames, truth


def write_video(path, frames):
    cmd = ["ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{WIDTH}x{HEIGHT}",
           "-r", str(FPS), "-i", "-", "-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p", path]
    subprocess.run(cmd, input=b"".join(np.ascontiguousarray(f).tobytes() for f in frames), check=True)


def main():
    local, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    sys.path.insert(0, local)
    import keypoint_catalogue
    import keypoint_corpus
    import keypoint_net

    work = tempfile.mkdtemp(prefix="fish-pose-")
    rows, truths = [], {}
    for v in range(VIDEOS):
        frames, truth = swim(v)
        video = os.path.join(work, f"rendered-{v:02d}.avi")
        write_video(video, frames)
        track_rows = []
        for f, ((cx, cy), box, _) in enumerate(truth):
            track_rows.append({"num": f + 1, "time": round(f / FPS, 6), "x": round(cx, 3), "y": round(cy, 3),
                               "w": round(box[2] - box[0], 3), "h": round(box[3] - box[1], 3)})
        track = os.path.join(work, f"rendered-{v:02d}.track")
        with open(track, "w", encoding="utf-8") as fh:
            json.dump({"track_data": track_rows}, fh)
        rows.append({"source": video, "trackPath": track, "group": "rendered", "filename": os.path.basename(video)})
        truths[os.path.basename(video)] = truth
    summary = os.path.join(work, "summary.json")
    with open(summary, "w", encoding="utf-8") as fh:
        json.dump({"projectId": "zorvela-rendered", "rows": rows}, fh)
    dataset = os.path.join(work, DATASET_ID)
    keypoint_corpus.build_fish_pose_dataset(summary_path=summary, output_dir=dataset, samples_per_video=8,
                                            crop_size=120, warmup_frames=0, seed=7)

    with open(os.path.join(dataset, "samples.json"), encoding="utf-8") as fh:
        samples = json.load(fh)
    page, labels = [], {}
    for s in samples:
        page.append({"sample_id": s["sample_id"], "image": s["crop_image"], "enhanced": s["enhanced_image"],
                     "overlay": s["overlay_image"], "group": s["group"], "filename": s["filename"],
                     "frame_num": s["frame_num"], "time": s["time"], "crop_origin_x": s["crop_origin_x"],
                     "crop_origin_y": s["crop_origin_y"]})
        known = truths[s["filename"]][s["frame_num"] - 1][2]
        ox, oy = s["crop_origin_x"], s["crop_origin_y"]

        def crop(pt):
            return {"x": round(pt[0] - ox, 3), "y": round(pt[1] - oy, 3)}

        labels[s["sample_id"]] = {"status": "ok", "head": crop(known["head"]), "tail_tip": crop(known["tail_tip"]),
                                  "centerline": [crop(pt) for pt in known["centerline"]], "notes": "rendered truth"}
    annotations = os.path.join(work, "fish-pose-annotations.json")
    with open(annotations, "w", encoding="utf-8") as fh:
        json.dump({"schema": "zorvela-keypoint-annotations-v1", "samples": page, "annotations": labels}, fh, indent=2)

    registry = os.path.join(work, "registry.json")
    keypoint_catalogue.register_dataset(
        dataset_dir=dataset, annotations_path=annotations, registry_path=registry, dataset_id=DATASET_ID,
        display_name="Rendered top-view fish (known keypoints)", role="seed_train", redistributable=True,
        allowed_use=["training", "validation", "benchmark", "demo"],
        notes="Synthetic renders made by the model recipe; labels are the renderer's own keypoints.")
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(os.path.join(out, "models"))
    keypoint_catalogue.export_bundle_registry(registry_path=registry, bundle_registry_path=os.path.join(out, "registry.json"))
    # The bundle names this run's scratch folder in a few records; ship a neutral name instead.
    for folder, _, names in os.walk(out):
        for name in names:
            if name.endswith((".json", ".jsonl", ".html", ".md")):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as fh:
                    text = fh.read()
                if work in text:
                    with open(path, "w", encoding="utf-8") as fh:
                        fh.write(text.replace(work, "rendered-inputs"))

    # The build writes each data set's labelling page from its samples and the corpus's template.
    page_file = os.path.join(out, "datasets", DATASET_ID, "labeler.html")
    if os.path.exists(page_file):
        os.remove(page_file)

    model = keypoint_net.train_pose_template_model(registry_path=os.path.join(out, "registry.json"), dataset_id=DATASET_ID)
    # The record names the bundle by its place in the runtime root, not this machine's folders.
    model["registryPath"] = "local/assets/keypoint/registry.json"
    model["datasetDir"] = "local/assets/keypoint/datasets/" + DATASET_ID
    artifact = model["modelId"] + ".json"
    text = json.dumps(model, indent=2, ensure_ascii=False)
    with open(os.path.join(out, "models", artifact), "w", encoding="utf-8") as fh:
        fh.write(text)
    digest = keypoint_net._sha256(os.path.join(out, "models", artifact))
    entry = {"model_id": model["modelId"], "display_name": "Zorvela template fish-pose baseline (rendered data)",
             "version": "1", "model_kind": model["modelKind"], "scientific_status": model["scientificStatus"],
             "release_status": "bundled_baseline", "sha256": digest, "artifact": artifact,
             "trained_from_dataset": DATASET_ID}
    with open(os.path.join(out, "models", "registry.json"), "w", encoding="utf-8") as fh:
        fh.write(json.dumps({"schema": keypoint_net.POSE_MODEL_REGISTRY_VERSION, "default_model_id": model["modelId"],
                             "models": [entry]}, indent=2) + "\n")
    shutil.rmtree(work)
    print(model["modelId"], digest)


if __name__ == "__main__":
    main()
