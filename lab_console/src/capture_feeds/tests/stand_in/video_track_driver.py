"""Test stand-in for the tracking job script: same command line and files.

Reads the task file (argv[1]), reports through the status file beside it with
its own wrapper_pid, obeys the control file, and behaves as the task's "stub" keys say:
  stub_mode: "complete" (default), "fail", "exit" (exit without a final status),
             "vanish" (exit before writing anything), "stall" (run until stopped)
  stub_exit_code, stub_steps, stub_delay, stub_child (start a grandchild),
  stub_stderr_lines (diagnostic lines written just before an "exit"),
  stub_tracker (start a tracker grandchild that runs stub_tracker_seconds, then
  records the end of its base track with track_published = stub_publish and
  exits, while this driver runs on until it is killed)
"""
import json
import os
import subprocess
import sys
import time

from job_folder_names import CONTROL_FILE, STATUS_FILE  # linked beside this copy


def main():
    task_path = sys.argv[1]
    folder = os.path.dirname(task_path)
    status_path = os.path.join(folder, STATUS_FILE)
    control_path = os.path.join(folder, CONTROL_FILE)
    if os.path.exists(control_path):
        os.remove(control_path)
    with open(task_path, encoding="utf-8") as f:
        task = json.load(f)
    mode = task.get("stub_mode", "complete")
    if mode == "vanish":  # leaves before it writes any status of its own
        return int(task.get("stub_exit_code", 0))
    steps = int(task.get("stub_steps", 3))
    delay = float(task.get("stub_delay", 0.05))
    total = steps
    video = task.get("video_path")
    if video:
        try:
            import cv2
            cap = cv2.VideoCapture(video)
            n = 0
            while cap.read()[0]:
                n += 1
            total = n or steps
        except Exception:
            pass

    def write(**keys):
        try:
            with open(status_path, encoding="utf-8") as f:
                doc = json.load(f)
        except Exception:
            doc = {}
        doc.update(keys)
        doc["wrapper_pid"] = os.getpid()
        tmp = status_path + ".stub.tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        os.replace(tmp, status_path)

    if task.get("stub_tracker"):
        tracker_code = (
            "import json, os, sys, time\n"
            "time.sleep(float(sys.argv[3]))\n"
            f"path = os.path.join(os.path.dirname(sys.argv[1]), {STATUS_FILE!r})\n"
            "doc = json.load(open(path, encoding='utf-8'))\n"
            "doc.update(status='running', phase='base_track_complete', track_published=sys.argv[2] == '1')\n"
            "open(path + '.tracker.tmp', 'w', encoding='utf-8').write(json.dumps(doc))\n"
            "os.replace(path + '.tracker.tmp', path)\n")
        tracker = subprocess.Popen([sys.executable, "-c", tracker_code, os.path.abspath(task_path),
                                    "1" if task.get("stub_publish") else "0",
                                    str(task.get("stub_tracker_seconds", 1.0))])
        write(status="running", message="Tracking", tracker_pid=tracker.pid, pid=tracker.pid)
        while True:
            time.sleep(0.05)
    if task.get("stub_child"):
        child = subprocess.Popen(["sleep", "60"])
        write(child_pid=child.pid)
    print("stand-in started", flush=True)
    write(started_ns=time.time_ns(), cwd=os.getcwd(), cuda_visible_devices=os.environ.get("CUDA_VISIBLE_DEVICES"))
    write(status="running", message="Tracking", frames=0, total_frames=total, progress_percent=0.0)
    i = 0
    while True:
        if os.path.exists(control_path):
            write(status="stopped", message="Stopped")
            return 0
        if mode != "stall" and i >= steps:
            break
        time.sleep(delay)
        i += 1
        if mode != "stall":
            frames = total * i // steps
            write(status="running", message="Tracking", frames=frames, total_frames=total,
                  progress_percent=100.0 * i / steps)
    if mode == "exit":
        burst = int(task.get("stub_stderr_lines", 0))
        if burst:
            sys.stderr.write("".join("diagnostic %d\n" % n for n in range(burst)))
        print("leaving without a final status", file=sys.stderr, flush=True)
        return int(task.get("stub_exit_code", 0))
    if mode == "fail":
        write(status="failed", message="Failed", error="stand-in failure")
        return 1
    write(status="completed", message="Done", finished_ns=time.time_ns(), frames=total, total_frames=total, progress_percent=100.0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
