"""A stand-in frame source: records its command line, introduces itself to the
relay with its token and appends every byte the relay sends to received.bin
(both files in $FRAME_STANDIN_DIR) until it is ended."""
import json
import os
import socket
import struct
import sys

out = os.environ["FRAME_STANDIN_DIR"]
with open(os.path.join(out, "argv.json"), "w") as f:
    json.dump(sys.argv[1:], f)
opts = dict(zip(sys.argv[1::2], sys.argv[2::2]))
link = socket.create_connection((opts["--tcp-host"], int(opts["--tcp-port"])))
token = os.environ.get("ZORVELA_RELAY_TOKEN", "").encode()
link.sendall(bytes([0]) + struct.pack("<I", len(token)) + token + struct.pack("<I", 0))
with open(os.path.join(out, "received.bin"), "ab", buffering=0) as received:
    while True:
        chunk = link.recv(65536)
        if not chunk:
            break
        received.write(chunk)
