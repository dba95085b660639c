#!/usr/bin/python3
"""The photo query as a photographer would write it with numpy, timed.

    search_query_peer.py VECTORS PHOTOS RUNS

VECTORS is the file `search_query_bench --write_vectors=FILE` writes: the query's 512 values,
then the photos', as 32-bit floats. The first PHOTOS photos (ids 1, 2, ...) are held as one
float32 matrix, and one query is what search_photos does once the query is embedded and the
vectors are cached: every score (M @ q, a matrix-vector product that numpy hands to its BLAS),
the best 60 (argpartition, then those 60 ordered by score, highest first, and by id), and the
window of hits (at least 0.5 and at most 60 when the best is, else at least 0.35 and at most
12). Our query does more than this besides: it also makes each hit's record with its name and
looks up its thumbnail file.

Prints the median, the fastest and the slowest of RUNS queries in milliseconds, after three
that are not counted. Fails when numpy does not run on OpenBLAS: the peer is numpy as it comes
with a photographer's Python, which bundles OpenBLAS; Debian's numpy uses it through the
libblas.so.3 alternative once libopenblas0-pthread is installed. OPENBLAS_NUM_THREADS sets its
threads.
"""
import sys
import time

import numpy as np

WIDTH = 512


def main():
    path, photos, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    data = np.fromfile(path, dtype=np.float32).reshape(-1, WIDTH)
    query = data[0].copy()
    matrix = np.ascontiguousarray(data[1:photos + 1])
    ids = np.arange(1, photos + 1)
    del data

    def search():
        scores = matrix @ query
        keep = min(60, photos)
        best = np.argpartition(-scores, keep - 1)[:keep]
        best = best[np.lexsort((ids[best], -scores[best]))]
        floor, most = (0.5, 60) if scores[best[0]] >= 0.5 else (0.35, 12)
        hits = best[:most]
        return hits[scores[hits] >= floor]

    found = search()
    with open("/proc/self/maps") as maps:
        if "openblas" not in maps.read():
            sys.exit("search_query_peer: numpy does not run on OpenBLAS here (install libopenblas0-pthread)")
    for _ in range(2):
        search()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        found = search()
        times.append((time.perf_counter() - start) * 1000)
    times.sort()
    print(f"{times[len(times) // 2]:.3f} {times[0]:.3f} {times[-1]:.3f} hits={len(found)}")


if __name__ == "__main__":
    main()
