# A scenario package's tracking code for the driver's tests: one callable per
# behaviour the lane must handle.
import json
import os
import pathlib
import time

import numpy

if os.environ.get("FIXTURE_IMPORT_LOG"):
    with open(os.environ["FIXTURE_IMPORT_LOG"], "a") as log:
        log.write(__name__ + "\n")

not_callable = 5


def _job(task_data):
    return pathlib.Path(task_data["fixture_job"])


def _job_file(task_data, which):
    # The job folder's files, as the test names them.
    return pathlib.Path(task_data["fixture_" + which + "_file"])


def _note(task_data, label, **extra):
    record = json.loads(_job_file(task_data, "status").read_text())
    with (_job(task_data) / "seen.jsonl").open("a") as f:
        f.write(json.dumps(dict(label=label, status=record, **extra)) + "\n")


def _publish_track(task_data, v2_root):
    track = pathlib.Path(v2_root, "tracks", task_data.get("project_ident", "unknown"),
                         task_data["video_ident"] + ".track")
    track.parent.mkdir(parents=True, exist_ok=True)
    track.write_text("{}")


def track_plain(task_data, v2_root, package_root, progress, cancelled, **extra):
    _note(task_data, "start", extra=sorted(extra), package_root=str(package_root), v2_root=str(v2_root),
          cancelled=cancelled())
    progress(3, 10, 25.0, "tracking", {"detector": "fixture", "frame_url": ""})
    _note(task_data, "progress")
    _publish_track(task_data, v2_root)
    return {"frame_count": 10, "frames_per_second": 50.0, "source_fps": 25.0,
            "provider": "CPUExecutionProvider", "note": "plain"}


def track_with_overlay(task_data, v2_root, package_root, progress, cancelled, preview_frame):
    _note(task_data, "start")
    progress(frames=1, total_frames=4, source_fps=25.0, phase="detecting", runtime_telemetry={})
    _note(task_data, "progress")
    frame = numpy.zeros((48, 64, 3), numpy.uint8)
    frame[:, :, 2] = 200
    assert preview_frame(lambda: None) is False
    deadline = time.monotonic() + 30
    while not preview_frame(lambda: frame):
        if time.monotonic() > deadline:
            raise TimeoutError("no viewer asked for a frame")
        time.sleep(0.02)
    _note(task_data, "published")
    # The test's viewer says when it has the frame.
    while not (_job(task_data) / "viewer_got_frame").exists():
        if time.monotonic() > deadline:
            raise TimeoutError("the viewer did not receive the frame")
        time.sleep(0.02)
    progress(frames=4, total_frames=4, source_fps=25.0, phase="detecting", runtime_telemetry={})
    _note(task_data, "after")
    _publish_track(task_data, v2_root)
    return {"frame_count": 4, "frames_per_second": 10.0, "source_fps": 25.0, "provider": "CUDAExecutionProvider"}


def track_until_stopped(task_data, v2_root, package_root, progress, cancelled):
    assert not cancelled()
    _job_file(task_data, "control").write_text('{"action": "stop"}')
    if cancelled():
        raise InterruptedError("stop requested")
    raise AssertionError("the stop was not seen")


def track_failing(**kwargs):
    raise ValueError("fixture tracking failed")


def track_exiting(**kwargs):
    raise SystemExit(7)


def track_without_track(task_data, v2_root, package_root, progress, cancelled):
    return {"frame_count": 2}


def track_bad_progress(task_data, v2_root, package_root, progress, cancelled):
    progress(1, 2, 25.0, "tracking", None)


def track_many(task_data, v2_root, package_root, progress, cancelled):
    count = int(task_data.get("fixture_progress_calls", 1000))
    started = time.perf_counter()
    for i in range(count):
        progress(i + 1, count, 25.0, "tracking", {})
    elapsed = time.perf_counter() - started
    _publish_track(task_data, v2_root)
    return {"frame_count": count, "progress_seconds": elapsed}


def track_source_frames(task_data, v2_root, package_root, progress, cancelled):
    # Renders nothing itself: the job shows source frames while it reports.
    deadline = time.monotonic() + 30
    frames = 0
    while not (_job(task_data) / "viewer_got_frame").exists():
        if time.monotonic() > deadline:
            raise TimeoutError("the viewer did not receive a frame")
        frames = min(frames + 1, 5)
        progress(frames, 5, 25.0, "tracking", {})
        time.sleep(0.02)
    _note(task_data, "after")
    _publish_track(task_data, v2_root)
    return {"frame_count": frames}


def track_with_telemetry(task_data, v2_root, package_root, progress, cancelled, **extra):
    # The runtime's telemetry may set the status and its own preview address,
    # but not the lane's message.
    progress(2, 8, 25.0, "tracking",
             {"status": "paused", "message": "runtime says", "frame_url": "http://127.0.0.1:1/own"})
    _note(task_data, "progress")
    progress(0, 8, 25.0, "tracking", {})
    _note(task_data, "no_frames")
    _publish_track(task_data, v2_root)
    # No frame count; a source rate of 0; a list of providers is no provider name.
    return {"frames_per_second": 12.3456, "source_fps": 0.0, "provider": ["CUDAExecutionProvider"]}


def track_returning_nothing(task_data, v2_root, package_root, progress, cancelled):
    _publish_track(task_data, v2_root)
    return None
