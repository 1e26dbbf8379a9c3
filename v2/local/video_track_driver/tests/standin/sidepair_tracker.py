# Test-only stand-in for the two-sided tracker: prints the tracker's output
# grammar (its report lines among it), honours the control file, merges its final
# record into the status file and publishes a small track file. The task's "standin" object steers it.
import fcntl
import json
import os
import signal
import sys
import time

from job_folder_names import CONTROL_FILE, STATUS_FILE  # linked beside this copy


def merge_status(path, updates):
    # The same folder lock as the shared status merge takes.
    folder = os.open(os.path.dirname(path) or ".", os.O_RDONLY)
    try:
        fcntl.flock(folder, fcntl.LOCK_EX)
        merge_locked(path, updates)
    finally:
        os.close(folder)


def merge_locked(path, updates):
    try:
        with open(path, encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError):
        record = {}
    record.update(updates)
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(record, f, indent=2, ensure_ascii=False)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 3:
        print("[TASK ERROR] expected <task_file> <mode>")
        return 2
    task_file = sys.argv[1]
    with open(task_file, encoding="utf-8") as f:
        task = json.load(f)
    plan = task.get("standin", {})
    folder = os.path.dirname(task_file)
    status_file = os.path.join(folder, STATUS_FILE)
    control_file = os.path.join(folder, CONTROL_FILE)
    if plan.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    for line in plan.get("preamble", []):
        print(line)
    if plan.get("raw_hex"):
        sys.stdout.flush()
        sys.stdout.buffer.write(bytes.fromhex(plan["raw_hex"]) + b"\n")
        sys.stdout.buffer.flush()
    if plan.get("print_env"):
        for name in ("PYTHONPATH", "PYTHONIOENCODING", "PYTHONUNBUFFERED", "ZORVELA_TRACKER_WRAPPED"):
            print("env %s=%s" % (name, os.environ.get(name, "<unset>")))
        print("argv " + " ".join(sys.argv[1:]) + " cwd " + os.getcwd())
    frames = int(plan.get("frames", 20))
    print("Фреймов в секунду:  25.0 FPS")
    print("Количество кадров:  %s" % float(frames))
    delay = float(plan.get("delay", 0.0))
    for index in range(frames):
        if index % 10 == 0 and os.path.exists(control_file) and os.path.getsize(control_file) > 0:
            try:
                with open(control_file, encoding="utf-8") as f:
                    control = json.load(f)
            except (OSError, ValueError):
                control = {}
            if isinstance(control, dict) and control.get("action") == "stop" and not plan.get("ignore_stop"):
                print("[VIDEO TRACKER] Stop command received, exiting...")
                merge_status(status_file, {"status": "stopped", "track_published": False})
                print("[VIDEO TRACKER] Exiting normally")
                return 0
        if index == 0 and plan.get("stamp"):
            print("first frame at %.6f" % time.monotonic())
        if index == 1 or index % 5 == 0:
            print("start frame %d" % (index + 1), flush=True)
        for _ in range(int(plan.get("chatter", 0))):
            print("detector: frame %d ok" % index)
        if delay:
            time.sleep(delay)
    print("[TRACKER PERF] " + plan.get("perf", '{"effective_fps":24.987,"elapsed_seconds":12.34567}'))
    publish = plan.get("publish", True)
    if publish is True:
        tracks = os.path.join(os.getcwd(), "tracks", str(task.get("project_ident", "unknown")))
        os.makedirs(tracks, exist_ok=True)
        with open(os.path.join(tracks, str(task.get("video_ident", "unknown")) + ".track"), "w") as f:
            f.write(plan.get("track_text", "frame,x,y\n0,1,2\n"))
        print("[VIDEO TRACKER] Track published: tracks/%s/%s.track"
              % (task.get("project_ident", "unknown"), task.get("video_ident", "unknown")))
        if "detections_csv" in plan:
            # The per-frame bodies of a multi-animal run, beside the track.
            with open(os.path.join(tracks, str(task.get("video_ident", "unknown")) + ".detections.csv"), "w") as f:
                f.write(plan["detections_csv"])
    if publish != "omit":
        final = {"track_published": publish is True}
        if os.environ.get("ZORVELA_TRACKER_WRAPPED") == "1":
            final.update(status="running", phase="base_track_complete",
                         message="Base track complete; finalizing derived measurements...")
        final.update(plan.get("final_record", {}))
        merge_status(status_file, final)
        print("[VIDEO TRACKER] Exiting normally")
    for line in plan.get("epilogue", []):
        print(line)
    return int(plan.get("exit_code", 0))


if __name__ == "__main__":
    raise SystemExit(main())
