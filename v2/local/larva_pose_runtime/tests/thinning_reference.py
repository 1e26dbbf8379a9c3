"""Table-driven Zhang-Suen thinning in NumPy, the reference the C++ thinning is checked against.

Usage: thinning_reference.py FOLDER COUNT
Reads FOLDER/mask_<i>.bin (int32 rows, int32 cols, then rows*cols uint8) and
writes FOLDER/skeleton_<i>.bin in the same layout. With --time N it prints the
seconds one pass over all masks takes, best of N.
"""
import sys
import time

import numpy as np

WEIGHTS = ((128, 1, 2), (64, 256, 4), (32, 16, 8))


def build_table():
    table = np.zeros((2, 512), dtype=np.uint8)
    for code in range(512):
        center = (code >> 8) & 1
        p = [(code >> k) & 1 for k in range(8)]  # p2 .. p9
        neighbours = sum(p)
        transitions = sum(1 for k in range(8) if p[k] == 0 and p[(k + 1) % 8] == 1)
        if center == 0 or neighbours < 2 or neighbours > 6 or transitions != 1:
            continue
        p2, p3, p4, p5, p6, p7, p8, p9 = p
        table[0, code] = 1 if (p2 * p4 * p6 == 0 and p4 * p6 * p8 == 0) else 0
        table[1, code] = 1 if (p2 * p4 * p8 == 0 and p2 * p6 * p8 == 0) else 0
    return table


TABLE = build_table()


def codes(image):
    padded = np.pad(image.astype(np.uint16), 1)
    rows, cols = image.shape
    out = np.zeros((rows, cols), dtype=np.uint16)
    for dy in range(3):
        for dx in range(3):
            out += padded[dy:dy + rows, dx:dx + cols] * np.uint16(WEIGHTS[dy][dx])
    return out


def thin(mask):
    image = (mask > 0).astype(np.uint8)
    while True:
        changed = False
        for phase in (0, 1):
            remove = TABLE[phase][codes(image)]
            if np.any(remove):
                image[remove > 0] = 0
                changed = True
        if not changed:
            return image


def read(path):
    data = np.fromfile(path, dtype=np.uint8)
    rows, cols = np.frombuffer(data[:8].tobytes(), dtype=np.int32)
    return data[8:].reshape(int(rows), int(cols))


def write(path, image):
    header = np.array(image.shape, dtype=np.int32).tobytes()
    with open(path, "wb") as handle:
        handle.write(header + np.ascontiguousarray(image, dtype=np.uint8).tobytes())


def main(argv):
    folder, count = argv[1], int(argv[2])
    masks = [read(f"{folder}/mask_{i}.bin") for i in range(count)]
    if len(argv) > 4 and argv[3] == "--time":
        best = float("inf")
        for _ in range(int(argv[4])):
            start = time.perf_counter()
            for mask in masks:
                thin(mask)
            best = min(best, time.perf_counter() - start)
        print(best)
        return 0
    for i, mask in enumerate(masks):
        write(f"{folder}/skeleton_{i}.bin", thin(mask))
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv))
