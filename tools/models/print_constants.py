"""Prints the detection core's table of expected model files for models/detectors."""
import hashlib
import os
import sys

FIELDS = [("zfd1", "zorvela-fish-detector-zfd1.onnx"), ("zfd2r1", "zorvela-fish-detector-zfd2r1.onnx"),
          ("zfd2_verifier", "zorvela-fishness-verifier-zfd2.onnx"),
          ("mobile_temporal_v2_side", "zorvela-zezivo-duridaze-rozi-v2-adult-side.onnx"),
          ("mobile_temporal_v1_top", "zorvela-zezivo-duridaze-rozi-atlas-v1-adult-top.onnx"),
          ("fry_plate_pose_v17", "zorvela-fry-plate-pose-v17.onnx"), ("fry_plate_pose_v57", "zorvela-fry-plate-pose-v57.onnx")]

folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "models", "detectors")
for field, name in FIELDS:
    path = os.path.join(folder, name)
    if os.path.exists(path):
        data = open(path, "rb").read()
        print(f'      /* {field} */ {{"{hashlib.sha256(data).hexdigest()}", {len(data)}}},')
    else:
        print(f"      /* {field} */ none,")
