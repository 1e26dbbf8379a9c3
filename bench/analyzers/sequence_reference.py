"""References of the sequence analysers' heavy steps, each timing only its own
computation: a NumPy sliding-dot-product matrix profile, a NumPy log-space
Baum-Welch with a fixed number of iterations, and SciPy's wavelet transform."""
import json
import math
import sys
import time
import warnings

import numpy as np


def matrix_profile(ts, m):
    l = len(ts) - m + 1
    zone = math.ceil(m / 4)
    windows = np.lib.stride_tricks.sliding_window_view(ts, m)
    mu = windows.mean(axis=1); sig = windows.std(axis=1)
    first = np.correlate(ts, ts[:m], "valid")
    qt = first.copy()
    prof = np.full(l, np.inf)
    for i in range(l):
        if i > 0:
            qt[1:] = qt[:-1] - ts[i - 1] * ts[:l - 1] + ts[i + m - 1] * ts[m:m + l - 1]
            qt[0] = first[i]
        rho = (qt - m * mu[i] * mu) / (m * sig[i] * sig)
        d2 = np.maximum(2 * m * (1 - rho), 0)
        d2[max(0, i - zone):i + zone + 1] = np.inf
        prof[i] = d2.min()
    return np.sqrt(prof)


def baum_welch(x, k, iters):
    """x: (S, T, D) sequences of equal length; full covariances."""
    s, t_len, d = x.shape
    flat = x.reshape(-1, d)
    rng = np.random.default_rng(42)
    means = flat[rng.choice(len(flat), k, replace=False)]
    cov = np.cov(flat.T) + 1e-3 * np.eye(d)
    covs = np.stack([cov] * k)
    start = np.full(k, 1.0 / k); trans = np.full((k, k), 1.0 / k)
    for _ in range(iters):
        inv = np.linalg.inv(covs); logdet = np.linalg.slogdet(covs)[1]
        diff = x[:, :, None, :] - means[None, None]
        maha = np.einsum("stkd,kde,stke->stk", diff, inv, diff)
        lb = -0.5 * (d * np.log(2 * np.pi) + logdet + maha)
        la = np.log(trans)
        fa = np.empty((s, t_len, k)); ba = np.empty((s, t_len, k))
        fa[:, 0] = np.log(start) + lb[:, 0]
        for t in range(1, t_len):
            v = fa[:, t - 1][:, :, None] + la[None]
            mx = v.max(axis=1)
            fa[:, t] = mx + np.log(np.exp(v - mx[:, None, :]).sum(axis=1)) + lb[:, t]
        ba[:, -1] = 0
        for t in range(t_len - 2, -1, -1):
            v = la[None] + (lb[:, t + 1] + ba[:, t + 1])[:, None, :]
            mx = v.max(axis=2)
            ba[:, t] = mx + np.log(np.exp(v - mx[:, :, None]).sum(axis=2))
        ll = np.logaddexp.reduce(fa[:, -1], axis=1)
        gamma = np.exp(fa + ba - ll[:, None, None])
        xi = np.exp(fa[:, :-1, :, None] + la[None, None] + (lb[:, 1:] + ba[:, 1:])[:, :, None, :] - ll[:, None, None, None])
        start = gamma[:, 0].sum(0); start /= start.sum()
        trans = xi.sum((0, 1)); trans /= trans.sum(1, keepdims=True)
        g = gamma.reshape(-1, k); w = g.sum(0)
        means = (g.T @ flat) / w[:, None]
        for j in range(k):
            dj = flat - means[j]
            covs[j] = (g[:, j, None] * dj).T @ dj / w[j]
    return ll.sum()


def main():
    doc = json.load(open(sys.argv[1]))
    out = {}
    ts = np.array(doc["mp_series"])
    start = time.perf_counter(); matrix_profile(ts, doc["m"]); out["mp_s"] = time.perf_counter() - start
    x = np.array(doc["hmm_x"]).reshape(doc["hmm_shape"])
    start = time.perf_counter(); baum_welch(x, doc["k"], doc["iters"]); out["hmm_s"] = time.perf_counter() - start
    sig = np.array(doc["cwt_series"])
    from scipy.signal import cwt, morlet2
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        power = (np.abs(cwt(sig, morlet2, np.array([4.0, 8.0, 16.0, 32.0, 64.0]), w=5)) ** 2).mean(axis=1)
        out["cwt_s"] = time.perf_counter() - start
    out["cwt_power"] = power.tolist()
    print(json.dumps(out))


if __name__ == "__main__":
    main()
