#!/usr/bin/env python3
"""obrelinctl as scripts call it, timed as whole processes against the bare
tools it stands in front of: `status` against one `wg show <if>`, `connect`
and `disconnect` against `wg-quick up` / `down` of the same configuration,
and start-up (`--help`) against /bin/true. Pairs run interleaved, so that a
busy machine weighs on both sides alike; the figures are medians.

Run inside the lab's client namespace (bench/run_ctl_lab_bench.sh does).
  ctl_bench.py OBRELINCTL INTERFACE [status runs] [connect runs]
"""
import os
import random
import statistics
import subprocess
import sys
import time


SETTLE_S = 0.3
# How far one run's ratio can be trusted: the link deletion inside
# `wg-quick down` alone varies from 10 to 40 ms from one call to the next.
BOOTSTRAP = 2000


def interval(mine, bare):
    """95 % interval of the ratio of medians, resampling the pairs."""
    rng = random.Random(0)
    n = len(mine)
    ratios = []
    for _ in range(BOOTSTRAP):
        picks = [rng.randrange(n) for _ in range(n)]
        ratios.append(statistics.median(mine[i] for i in picks) / statistics.median(bare[i] for i in picks))
    ratios.sort()
    return ratios[int(0.025 * BOOTSTRAP)], ratios[int(0.975 * BOOTSTRAP) - 1]


def timed(argv):
    start = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start, r.returncode


def pairs(label, ours, theirs, runs, ours_ok=(0,), before=None):
    mine, bare = [], []
    for _ in range(runs):
        if before:
            before()
        t, rc = timed(ours)
        if rc not in ours_ok:
            sys.exit(f"{label}: {' '.join(ours)} a échoué (code {rc})")
        mine.append(t)
        t, rc = timed(theirs)
        bare.append(t)
    m, b = statistics.median(mine), statistics.median(bare)
    print(f"{label:<12} obrelinctl {m * 1000:7.1f} ms   nu {b * 1000:7.1f} ms   rapport {m / b:5.2f}")
    return m / b


def main():
    ctl, iface = sys.argv[1], sys.argv[2]
    status_runs = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    tunnel_runs = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    wg_quick = ["wg-quick"]

    pairs("--help", [ctl, "--help"], ["/bin/true"], status_runs)
    subprocess.run(wg_quick + ["up", iface], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["ping", "-c", "2", "-i", "0.2", "-q", "192.0.2.1"], stdout=subprocess.DEVNULL)
    pairs("status", [ctl, "status"], ["wg", "show", iface], status_runs)
    subprocess.run(wg_quick + ["down", iface], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # Up then down, each side in turn, from the same state. Each step starts
    # after the same pause: wireguard-go's first handshake and the teardown
    # of the previous link go on for a while after the tool returns, and a
    # step timed while they still run would carry some of their cost. Which
    # side goes first is drawn for each cycle: with a fixed order, anything
    # that comes back at a steady rate on the machine (a journal commit, a
    # timer) falls on one side's steps more than the other's. With the same
    # `wg-quick down` timed at two places of a fixed cycle, the place alone
    # moved its median by up to 4 %.
    order = random.Random(1)
    sides = ((True, [ctl, "connect"], [ctl, "disconnect"]),
             (False, wg_quick + ["up", iface], wg_quick + ["down", iface]))
    ups_mine, ups_bare, downs_mine, downs_bare = [], [], [], []
    for _ in range(tunnel_runs):
        for mine, up, down in order.sample(sides, 2):
            time.sleep(SETTLE_S)
            t_up, rc = timed(up)
            if rc != 0:
                sys.exit(f"{' '.join(up)} a échoué (code {rc})")
            time.sleep(SETTLE_S)
            t_down, rc = timed(down)
            if rc != 0:
                sys.exit(f"{' '.join(down)} a échoué (code {rc})")
            (ups_mine if mine else ups_bare).append(t_up)
            (downs_mine if mine else downs_bare).append(t_down)
    for label, mine, bare in (("connect", ups_mine, ups_bare), ("disconnect", downs_mine, downs_bare)):
        m, b = statistics.median(mine), statistics.median(bare)
        low, high = interval(mine, bare)
        print(f"{label:<12} obrelinctl {m * 1000:7.1f} ms   nu {b * 1000:7.1f} ms   rapport {m / b:5.2f}"
              f"   (95 % : {low:.2f}–{high:.2f}, {len(mine)} paires)")


if __name__ == "__main__":
    main()
