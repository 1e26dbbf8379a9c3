"""The references of the manifold analyser's two graph steps on the same
windows: scikit-learn's exact neighbours and SciPy's spanning tree of the
dense mutual-reachability matrix; prints the seconds of each."""
import json
import sys
import time

import numpy as np
from scipy.sparse.csgraph import minimum_spanning_tree
from scipy.spatial.distance import cdist
from sklearn.neighbors import NearestNeighbors


def main():
    doc = json.load(open(sys.argv[1]))
    x = np.array(doc["x"]); emb = np.array(doc["emb"]); k = doc["k"]; ms = doc["min_samples"]
    start = time.perf_counter()
    NearestNeighbors(n_neighbors=k).fit(x).kneighbors(x)
    knn_s = time.perf_counter() - start
    start = time.perf_counter()
    d = cdist(emb, emb)
    core = np.sort(d, axis=1)[:, ms - 1]
    mr = np.maximum(d, np.maximum(core[:, None], core[None, :]))
    np.fill_diagonal(mr, 0)
    tree = minimum_spanning_tree(mr)
    mst_s = time.perf_counter() - start
    print(json.dumps({"knn_s": knn_s, "mst_s": mst_s, "mst_total": float(tree.sum())}))


if __name__ == "__main__":
    main()
