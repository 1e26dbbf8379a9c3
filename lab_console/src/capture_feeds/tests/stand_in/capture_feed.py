"""A stand-in capture feed for the desktop's tests.

It records its command line, carries out the queued commands in name order
(each logged to consumed.jsonl in the stream folder and deleted), reports the
last one in its status file, and on "stop_recording" reports a finished
recording: a copy of $FEED_STANDIN_RECORDING in the output folder, with
$FEED_STANDIN_MANIFEST (JSON) as its capture manifest when set. "stop" ends it.
"""
import json
import os
import shutil
import sys
import time

args = sys.argv[1:]
opts = dict(zip(args[0::2], args[1::2]))
status_file = opts["--status-file"]
folder = os.path.dirname(status_file)


def put(name, text):
    # Tests poll for these files, so they appear whole or not at all.
    tmp = os.path.join(folder, name + ".tmp")
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, os.path.join(folder, name))


put("argv.json", json.dumps(args))
commands = os.path.join(folder, "commands")
status = {"status": "streaming", "stream_id": opts["--stream-id"]}


def write_status():
    tmp = status_file + ".feed.tmp"
    with open(tmp, "w") as f:
        json.dump(status, f)
    os.replace(tmp, status_file)


# What each command does to the reported state.
EFFECTS = {
    "start_recording": {"recording": True, "recording_paused": False},
    "pause_recording": {"recording_paused": True},
    "resume_recording": {"recording_paused": False},
    "stop_recording": {"recording": False, "recording_paused": False},
    "start_tracking": {"tracking": True, "tracking_status": "active", "tracking_paused": False},
    "pause_tracking": {"tracking_paused": True, "tracking_status": "paused"},
    "resume_tracking": {"tracking_paused": False, "tracking_status": "active"},
    "stop_tracking": {"tracking": False, "tracking_status": "idle", "tracking_paused": False},
}

if os.environ.get("FEED_STANDIN_CHILD"):
    # A helper process of the feed (its encoder, say), in the feed's process group.
    import subprocess
    helper = subprocess.Popen(["sleep", "120"])
    put("child.pid", str(helper.pid))

write_status()
print("feed up", flush=True)
print("feed diagnostics\r", file=sys.stderr, flush=True)
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    names = sorted(n for n in os.listdir(commands) if n.endswith(".json")) if os.path.isdir(commands) else []
    for name in names:
        path = os.path.join(commands, name)
        with open(path) as f:
            command = json.load(f)
        os.remove(path)
        with open(os.path.join(folder, "consumed.jsonl"), "a") as f:
            f.write(json.dumps(command, sort_keys=True) + "\n")
        action = command.get("action")
        status.update(EFFECTS.get(action, {}))
        if action == "stop_recording" and os.environ.get("FEED_STANDIN_RECORDING"):
            source = os.environ["FEED_STANDIN_RECORDING"]
            target = os.path.join(opts["--output-dir"], "recording-" + command["command_id"][:8] + os.path.splitext(source)[1])
            shutil.copyfile(source, target)
            manifest = os.environ.get("FEED_STANDIN_MANIFEST")
            if manifest:
                with open(target + ".capture.json", "w") as f:
                    f.write(manifest)
            status["recording_file_path"] = target
            status["recording_file_name"] = os.path.basename(target)
        status["last_command_id"] = command["command_id"]
        write_status()
        if action == "stop":
            sys.exit(0)
    time.sleep(0.02)
