#!/usr/bin/python3
# Stands in for the interpreter: started as <this> -u <job script> <task file> server,
# it acts out the job script by the task's "fake" member.
import json, os, subprocess, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), *[os.pardir] * 4, "base", "testing"))
from job_folder_names import STATUS_FILE

task_path = sys.argv[3]
task = json.load(open(task_path))
job_folder = os.path.dirname(task_path)
status_path = os.path.join(job_folder, STATUS_FILE)
tracks = os.path.join(os.getcwd(), "tracks", task["project_ident"])
mode = task.get("fake", "ok")

def status(**members):
    tmp = status_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(members, f)
    os.replace(tmp, status_path)

def publish(track_bytes=None, sparse=None):
    os.makedirs(tracks, exist_ok=True)
    track = os.path.join(tracks, task["video_ident"] + ".track")
    if sparse is not None:
        with open(track, "wb") as f:
            f.truncate(sparse)
    elif track_bytes is not None:
        with open(track, "wb") as f:
            f.write(track_bytes)
    with open(os.path.join(tracks, task["video_ident"] + ".analysis.json"), "w") as f:
        f.write('{"fish": 1}')
    with open(task["analysis_manifest_path"], "w") as f:
        f.write('{"steps": []}')

if mode == "ok":
    for frames in (1, 1, 2, 2, 5):
        status(status="running", frames=frames, progress_percent=frames * 10.0)
        time.sleep(0.08)
    publish(track_bytes=b"[{'num': 0}]\n")
    status(status="completed", frames=5, tracker_timing={"detector_id": "det-1", "device": "cpu", "fps": 2.0})
    sys.exit(0)
if mode == "exit3":
    status(status="failed", error="model missing")
    sys.exit(3)
if mode == "no_completed":
    status(status="failed")
    sys.exit(0)
if mode == "no_track":
    publish()
    status(status="completed", frames=3, detector_id="own-detector", detector_processing_device="cpu-own")
    sys.exit(0)
if mode == "sparse":
    publish(sparse=task["sparse_bytes"])
    status(status="completed")
    sys.exit(0)
if mode == "fail_when_released":
    with open(os.path.join(job_folder, "job.pid"), "w") as f:
        f.write(str(os.getpid()))
    while not os.path.exists(os.path.join(job_folder, "release")):
        time.sleep(0.05)
    status(status="failed", error="disk full")
    sys.exit(3)
if mode == "sleeper":
    child = subprocess.Popen(["sleep", "300"])
    with open(os.path.join(job_folder, "job.pid"), "w") as f:
        f.write(str(os.getpid()))
    with open(os.path.join(job_folder, "grandchild.pid.tmp"), "w") as f:
        f.write(str(child.pid))
    os.replace(os.path.join(job_folder, "grandchild.pid.tmp"), os.path.join(job_folder, "grandchild.pid"))
    status(status="running", frames=1)
    time.sleep(300)
sys.exit(9)
