"""A stand-in frame source: records its command line, introduces itself to the
relay with its token and appends every byte the relay sends to received.bin
(both files in $FRAME_STANDIN_DIR) until the stop frame or the end of the
connection."""
import json
import os
import signal
import socket
import struct
import sys

out = os.environ["FRAME_STANDIN_DIR"]
# The test polls for this file, so it appears whole or not at all.
with open(os.path.join(out, "argv.json.tmp"), "w") as f:
    json.dump(sys.argv[1:], f)
os.replace(os.path.join(out, "argv.json.tmp"), os.path.join(out, "argv.json"))
opts = dict(zip(sys.argv[1::2], sys.argv[2::2]))
if os.environ.get("FRAME_STANDIN_HELPER"):
    # A helper the frame source starts and keeps as its own child.
    import subprocess
    helper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
    with open(os.path.join(out, "pids.json.tmp"), "w") as f:
        json.dump({"source": os.getpid(), "helper": helper.pid}, f)
    os.replace(os.path.join(out, "pids.json.tmp"), os.path.join(out, "pids.json"))
link = socket.create_connection((opts["--tcp-host"], int(opts["--tcp-port"])))

# The desktop program kills this process right after writing the stop frame,
# so a detached recorder writes the bytes down.
middle = os.fork()
if middle:
    os.waitpid(middle, 0)
    link.close()
    while True:
        signal.pause()
os.setsid()
if os.fork():
    os._exit(0)
while os.getppid() == middle:
    pass
# The middle process may not be reaped yet when the tree is ended, and ending
# it ends its process group: this one leaves that group too.
os.setsid()



def note(text):
    # Nobody reads this process's output: a failing test shows this file.
    with open(os.path.join(out, "recorder.log"), "a") as log:
        log.write(text + "\n")


stop = b'{"name":"stop","type":"command"}'
seen = b""
with open(os.path.join(out, "received.bin"), "ab", buffering=0) as received:
    token = os.environ.get("ZORVELA_RELAY_TOKEN", "").encode()
    link.sendall(bytes([0]) + struct.pack("<I", len(token)) + token + struct.pack("<I", 0))
    link.settimeout(60)
    # Until the whole stop frame is in: its command and the four bytes after it.
    while stop not in seen or len(seen) < seen.find(stop) + len(stop) + 4:
        try:
            chunk = link.recv(65536)
        except OSError as e:
            note(f"receive failed: {e!r}")
            break
        if not chunk:
            note("the relay ended the connection")
            break
        received.write(chunk)
        seen += chunk
os._exit(0)
