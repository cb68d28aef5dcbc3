#!/usr/bin/python3
"""The fastest figure of each kiv_bench entry over several runs, as one table.

    for r in 1 2; do build/bench/bench/kiv_bench > run$r.log; done
    python3 bench/minima.py run1.log run2.log

The machine may be shared: alternate whole runs and take each entry's minimum.
Per data set and operation: kiv's kd-tree at bucket 32 (the better of the
standard and priority searches), the same tree with leaf-ordered coordinates
(lo32), the fastest nanoflann (leaf 1, 10, 32) and FLANN (leaf 10, 32), their
ratios, and the priority search over the standard one on the lo32 tree; then
build times (ms) and memory (bytes per point) of each index.
"""
import re, sys
from collections import defaultdict
def num(s):
    m = {'k':1e3,'M':1e6,'G':1e9}
    if s[-1] in m: return float(s[:-1])*m[s[-1]]
    return float(s)
fig = defaultdict(lambda: None); mem = {}
for path in sys.argv[1:]:
    for line in open(path, errors='replace'):
        line = re.sub(r'\x1b\[[0-9;]*m', '', line)
        if '/iterations:1/manual_time' not in line: continue
        parts = line.split()
        name = parts[0].replace('/iterations:1/manual_time', '')
        if '/build/' in name:
            v = num(parts[7]); mem[name] = num(parts[6])
        else:
            v = num(parts[-1])
        if fig[name] is None or v < fig[name]: fig[name] = v
sets = []
for n in fig:
    ds = '/'.join(n.split('/')[:3])
    if ds not in sets: sets.append(ds)
def best(*names):
    vs = [fig[n] for n in names if fig.get(n)]
    return min(vs) if vs else None
print(f"{'data set':22} {'op':6} {'kd32':>9} {'lo32':>9} {'nf best':>9} {'fl best':>9} {'kd/nf':>6} {'kd/fl':>6} {'lo/fl':>6} {'lo/kd':>6} {'pri/std lo':>10}")
for ds in sets:
    for op in ('knn1', 'knn10', 'eps10', 'count'):
        a = f"{ds}/{op}/"
        if op == 'count':
            kd = best(a+'kiv-kd32'); lo = best(a+'kiv-lo32'); pr = None
        else:
            kd = best(a+'kiv-kd32-std', a+'kiv-kd32-pri'); lo = best(a+'kiv-lo32-std', a+'kiv-lo32-pri')
            s_, p_ = fig.get(a+'kiv-lo32-std'), fig.get(a+'kiv-lo32-pri'); pr = p_/s_ if s_ and p_ else None
        nf = best(a+'nf1', a+'nf10', a+'nf32'); fl = best(a+'flann10', a+'flann32')
        r = lambda x, y: f"{x/y:6.2f}" if x and y else f"{'-':>6}"
        f = lambda x: f"{x:9.3f}" if x else f"{'-':>9}"
        print(f"{ds:22} {op:6} {f(kd)} {f(lo)} {f(nf)} {f(fl)} {r(kd,nf)} {r(kd,fl)} {r(lo,fl)} {r(lo,kd)} {(f'{pr:10.2f}' if pr else '-'):>10}")
    b = f"{ds}/build/"
    g = lambda n: mem.get(b+n)
    print(f"{ds:22} build ms kd1 {fig.get(b+'kiv-kd1')} nf1 {fig.get(b+'nf1')} kd32 {fig.get(b+'kiv-kd32')} lo32 {fig.get(b+'kiv-lo32')} nf10 {fig.get(b+'nf10')} nf32 {fig.get(b+'nf32')} fl10 {fig.get(b+'flann10')} fl32 {fig.get(b+'flann32')}")
    print(f"{ds:22} mem B/pt kd1 {g('kiv-kd1')} kd10 {g('kiv-kd10')} kd32 {g('kiv-kd32')} lo32 {g('kiv-lo32')} nf1 {g('nf1')} nf10 {g('nf10')} nf32 {g('nf32')} fl10 {g('flann10')} fl32 {g('flann32')}")
