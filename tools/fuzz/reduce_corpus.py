#!/usr/bin/env python3
"""Shrinks a fuzz target's seed corpus to a small set with the same code coverage: libFuzzer's
merge pass records which coverage edges every input reaches, then a greedy set cover keeps the
inputs that together reach all of them (smallest first among equals). Real inputs (real-*) and
findings (finding-*) always stay. libFuzzer's own -merge=1 keeps every input that adds a feature
(edge hit-count buckets too), hundreds of files per target, too many for the repository.

Usage: reduce_corpus.py BUILD_BIN_DIR TARGET CORPUS_DIR [EXTRA_DIR...]
Inputs of EXTRA_DIR (a fuzz run's work folder) are candidates too; chosen ones are copied in."""
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    bindir, target, corpus = sys.argv[1:4]
    extra = sys.argv[4:]
    dirs = [corpus] + extra
    with tempfile.TemporaryDirectory() as tmp:
        control = os.path.join(tmp, 'control')
        out = os.path.join(tmp, 'out')
        os.mkdir(out)
        subprocess.run([os.path.join(bindir, target), '-merge=1', '-timeout=10', '-rss_limit_mb=2048',
                        '-merge_control_file=' + control, out] + dirs,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        with open(control) as f:
            lines = f.read().splitlines()
    n = int(lines[0])
    files = lines[2:2 + n]
    cov = {}
    for line in lines[2 + n:]:
        parts = line.split()
        if parts and parts[0] == 'COV':
            cov[int(parts[1])] = set(parts[2:])
    keep = set()
    covered = set()
    for i, path in enumerate(files):
        if os.path.basename(path).startswith(('real-', 'finding-')):
            keep.add(i)
            covered |= cov.get(i, set())
    size = {i: os.path.getsize(p) for i, p in enumerate(files)}
    while True:
        best, gain = None, 0
        for i, c in cov.items():
            g = len(c - covered)
            if g > gain or (g == gain and g > 0 and size[i] < size[best]):
                best, gain = i, g
        if best is None:
            break
        keep.add(best)
        covered |= cov[best]
    kept_names = {os.path.basename(files[i]) for i in keep}
    for i, path in enumerate(files):
        inside = os.path.dirname(os.path.abspath(path)) == os.path.abspath(corpus)
        if i in keep and not inside:
            shutil.copy(path, os.path.join(corpus, os.path.basename(path)))
        elif i not in keep and inside and os.path.basename(path) not in kept_names:
            os.remove(path)
    print(f'{target}: {len(keep)} inputs keep {len(covered)} edges')


if __name__ == '__main__':
    main()
