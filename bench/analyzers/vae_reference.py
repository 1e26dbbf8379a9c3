"""The autoencoder's training step in NumPy (float32), looped over the same
epochs and batches as the analyser's training; prints the seconds it took."""
import json
import sys
import time

import numpy as np


def main():
    n, latent, epochs, batch = (int(v) for v in sys.argv[1:5])
    rng = np.random.default_rng(0)
    x_all = rng.standard_normal((9, n)).astype(np.float32)
    sizes = [(64, 9), (32, 64), (latent, 32), (latent, 32), (32, latent), (64, 32), (9, 64)]
    W = [(rng.uniform(-1, 1, s) * np.sqrt(6.0 / sum(s))).astype(np.float32) for s in sizes]
    b = [np.zeros((s[0], 1), np.float32) for s in sizes]
    mW = [np.zeros_like(w) for w in W]; vW = [np.zeros_like(w) for w in W]
    mb = [np.zeros_like(v) for v in b]; vb = [np.zeros_like(v) for v in b]
    lr, b1, b2, e = 1e-3, 0.9, 0.999, 1e-7
    relu = lambda a: np.maximum(a, 0)
    t = 0
    start = time.perf_counter()
    for _ in range(epochs):
        order = rng.permutation(n)
        for s in range(0, n, batch):
            x = x_all[:, order[s:s + batch]]
            B = x.shape[1]
            eps = rng.standard_normal((latent, B)).astype(np.float32)
            h1 = relu(W[0] @ x + b[0]); h2 = relu(W[1] @ h1 + b[1])
            mu = W[2] @ h2 + b[2]; lv = W[3] @ h2 + b[3]; sd = np.exp(0.5 * lv); z = mu + sd * eps
            d1 = relu(W[4] @ z + b[4]); d2 = relu(W[5] @ d1 + b[5]); xh = W[6] @ d2 + b[6]
            g = [None] * 7; gb = [None] * 7
            dxh = 2 * (xh - x) / B
            g[6] = dxh @ d2.T; gb[6] = dxh.sum(1, keepdims=True)
            dd2 = (W[6].T @ dxh) * (d2 > 0); g[5] = dd2 @ d1.T; gb[5] = dd2.sum(1, keepdims=True)
            dd1 = (W[5].T @ dd2) * (d1 > 0); g[4] = dd1 @ z.T; gb[4] = dd1.sum(1, keepdims=True)
            dz = W[4].T @ dd1
            dmu = dz + 0.001 * mu / B
            dlv = dz * eps * 0.5 * sd - 0.0005 * (1 - np.exp(lv)) / B
            g[2] = dmu @ h2.T; gb[2] = dmu.sum(1, keepdims=True)
            g[3] = dlv @ h2.T; gb[3] = dlv.sum(1, keepdims=True)
            dh2 = (W[2].T @ dmu + W[3].T @ dlv) * (h2 > 0); g[1] = dh2 @ h1.T; gb[1] = dh2.sum(1, keepdims=True)
            dh1 = (W[1].T @ dh2) * (h1 > 0); g[0] = dh1 @ x.T; gb[0] = dh1.sum(1, keepdims=True)
            t += 1
            lr_t = lr * np.sqrt(1 - b2 ** t) / (1 - b1 ** t)
            for l in range(7):
                mW[l] = b1 * mW[l] + (1 - b1) * g[l]; vW[l] = b2 * vW[l] + (1 - b2) * g[l] * g[l]
                W[l] -= lr_t * mW[l] / (np.sqrt(vW[l]) + e)
                mb[l] = b1 * mb[l] + (1 - b1) * gb[l]; vb[l] = b2 * vb[l] + (1 - b2) * gb[l] * gb[l]
                b[l] -= lr_t * mb[l] / (np.sqrt(vb[l]) + e)
    print(json.dumps({"seconds": time.perf_counter() - start}))


if __name__ == "__main__":
    main()
