#!/usr/bin/python3
"""scipy's complete linkage on cosine distance, cut at a distance, for the clustering benchmark.

Usage: scipy_linkage.py VECTORS.f32 DIM THRESHOLD TRUTH.txt
Prints: wall seconds, peak resident megabytes, 1 when the clusters equal the known labels else 0,
processor seconds.
"""

import resource
import sys
import time

import numpy as np
from scipy.cluster.hierarchy import fcluster, linkage


def same_partition(a, b):
    ab, ba = {}, {}
    for x, y in zip(a, b):
        if ab.setdefault(x, y) != y or ba.setdefault(y, x) != x:
            return False
    return True


def main(argv):
    vectors = np.fromfile(argv[1], dtype="<f4").reshape(-1, int(argv[2]))
    threshold = float(argv[3])
    truth = [int(line) for line in open(argv[4])]
    start = time.perf_counter()
    cpu_start = time.process_time()
    tree = linkage(vectors, method="complete", metric="cosine")
    labels = fcluster(tree, t=threshold, criterion="distance")
    seconds = time.perf_counter() - start
    cpu_seconds = time.process_time() - cpu_start
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"{seconds:.3f} {peak_mb:.1f} {1 if same_partition(list(labels), truth) else 0} {cpu_seconds:.3f}")


if __name__ == "__main__":
    main(sys.argv)
