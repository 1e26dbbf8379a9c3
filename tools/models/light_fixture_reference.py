"""Writes the reference of the light student test fixture
(v2/local/common/tests/data/light_fine8_untrained.onnx, the untrained
fine8_32_48_64_deep design as `light_designs.py OUT fine8_32_48_64_deep`
exports it): torch's outputs on a fixed smooth input, every 97th value.
Development time only (needs Debian's python3-torch).

    python3 light_fixture_reference.py FIXTURE.onnx OUT.reference.json
"""
import json
import os
import sys
import tempfile

import numpy as np
import onnx
from onnx import numpy_helper
import torch

import light_designs
import nets


def main():
    fixture, out = sys.argv[1], sys.argv[2]
    torch.set_num_threads(4)
    torch.manual_seed(0)  # as light_designs.main: every design built, then this one's norms set
    model = light_designs.designs()["fine8_32_48_64_deep"]
    light_designs.randomise_norm(model)
    model.eval()
    with tempfile.TemporaryDirectory() as tmp:
        exported = os.path.join(tmp, "design.onnx")
        nets.export_onnx(model, (1, 3, 512, 512), exported, ["heatmap", "offset", "size"])
        mine, theirs = onnx.load(exported).graph.initializer, onnx.load(fixture).graph.initializer
        if len(mine) != len(theirs) or not all(
                np.array_equal(numpy_helper.to_array(a), numpy_helper.to_array(b)) for a, b in zip(mine, theirs)):
            sys.exit(f"{fixture}: its weights are not this design's")
    c, y, x = np.arange(3)[:, None, None], np.arange(512)[None, :, None], np.arange(512)[None, None, :]
    image = (0.5 + 0.5 * np.sin(0.013 * x + 0.029 * y + 1.7 * c)).astype(np.float32)[None]
    with torch.no_grad():
        outputs = model(torch.from_numpy(image))
    doc = {"input": "0.5 + 0.5 sin(0.013 x + 0.029 y + 1.7 c), 1 x 3 x 512 x 512", "outputs": []}
    for name, t in zip(["heatmap", "offset", "size"], outputs):
        v = t.numpy().astype(np.float64).flatten()
        doc["outputs"].append({"name": name, "shape": list(t.shape),
                               "values": [[i, float(v[i])] for i in range(0, v.size, 97)]})
    with open(out, "w") as f:
        json.dump(doc, f, separators=(",", ":"))


if __name__ == "__main__":
    main()
