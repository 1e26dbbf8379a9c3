"""The paired summary of old and new values computed with NumPy and SciPy,
the reference our C++ version is checked and timed against.

Usage: paired_reference.py CASES_JSON [REPEATS]
CASES_JSON is a JSON array of [old_values, new_values] pairs; prints a JSON
array of summaries and, with REPEATS, the seconds one pass over all cases took
(best of REPEATS) on stderr.
"""
import json
import math
import sys
import time
import warnings

import numpy as np
from scipy import stats

warnings.simplefilter("ignore")


def finite(value):
    if isinstance(value, bool):
        return float(value)
    if isinstance(value, (int, float, str)):
        try:
            f = float(value)
        except ValueError:
            return None
        return f if math.isfinite(f) else None
    return None


def paired(old_values, new_values, seed=20260715):
    pairs = [(finite(o), finite(n)) for o, n in zip(old_values, new_values)]
    pairs = [(o, n) for o, n in pairs if o is not None and n is not None]
    if not pairs:
        return {"pairCount": 0}
    old = np.array([p[0] for p in pairs], dtype=float)
    new = np.array([p[1] for p in pairs], dtype=float)
    delta = new - old
    relative = [(n - o) * 100.0 / abs(o) for o, n in pairs if abs(o) > 1e-9]
    n = len(pairs)
    ci = None
    if n >= 2:
        rng = np.random.default_rng(seed)
        medians = [float(np.median(rng.choice(delta, size=n, replace=True))) for _ in range(3000)]
        lo, hi = np.percentile(medians, [2.5, 97.5])
        ci = [round(float(lo), 6), round(float(hi), 6)]
    try:
        p = float(stats.wilcoxon(new, old, zero_method="zsplit").pvalue)
    except ValueError:
        p = 1.0
    sd = float(np.std(delta, ddof=1)) if n >= 2 else 0.0
    return {
        "pairCount": n,
        "oldMean": round(float(np.mean(old)), 6),
        "newMean": round(float(np.mean(new)), 6),
        "oldMedian": round(float(np.median(old)), 6),
        "newMedian": round(float(np.median(new)), 6),
        "meanDelta": round(float(np.mean(delta)), 6),
        "medianDelta": round(float(np.median(delta)), 6),
        "medianRelativeChangePct": round(float(np.median(relative)), 6) if relative else None,
        "medianDeltaCi95": ci,
        "pairedCohenDz": round(float(np.mean(delta) / sd), 6) if sd > 1e-12 else 0.0,
        "wilcoxonP": p,
        "spearmanR": round(float(stats.spearmanr(old, new).statistic), 6) if n >= 3 else None,
    }


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    best = None
    for _ in range(repeats):
        start = time.perf_counter()
        out = [paired(o, n) for o, n in cases]
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    print(json.dumps(out))
    if len(sys.argv) > 2:
        print(best, file=sys.stderr)


if __name__ == "__main__":
    main()
