#!/usr/bin/python3
"""Times pairs of commands in interleaved rounds (the order inside a round
alternates), each run's standard output sent to a pipe that is drained, and
prints every round, then per pair the range of each side and of the per-round
ratio reference / ours (above 1: ours is faster).

  rounds.py ROUNDS NAME 'OURS CMD' 'REFERENCE CMD' [NAME OURS REF ...]

Commands are split like a shell's words (shlex) and run without a shell
("sh -c '...'" for a pipeline). A warm-up run of each goes first."""
import shlex, subprocess, sys, time


def run(cmd):
    t0 = time.perf_counter()
    p = subprocess.Popen(shlex.split(cmd), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    while p.stdout.read(1 << 20):
        pass
    p.wait()
    secs = time.perf_counter() - t0
    if p.returncode > 1:  # 1: cmp found differences, grep found none
        print(f"  (exit {p.returncode}: {cmd})", file=sys.stderr)
    return secs


def fmt(v):
    return f"{v:.3f}" if v < 10 else f"{v:.2f}"


def rng(vals, f=fmt):
    lo, hi = min(vals), max(vals)
    return f(lo) if f(lo) == f(hi) else f"{f(lo)}–{f(hi)}"


def main():
    rounds = int(sys.argv[1])
    args = sys.argv[2:]
    pairs = [args[i:i + 3] for i in range(0, len(args), 3)]
    for _, ours, ref in pairs:
        run(ours)
        run(ref)
    res = {name: ([], []) for name, _, _ in pairs}
    for r in range(rounds):
        line = []
        for name, ours, ref in pairs:
            if r % 2 == 0:
                o = run(ours)
                f = run(ref)
            else:
                f = run(ref)
                o = run(ours)
            res[name][0].append(o)
            res[name][1].append(f)
            line.append(f"{name} {fmt(o)} / {fmt(f)} s ({f / o:.2f})")
        print(f"round {r + 1}: " + "  ".join(line), flush=True)
    print("| measure | ours (s) | reference (s) | reference / ours |")
    print("|---|---|---|---|")
    for name, _, _ in pairs:
        o, f = res[name]
        ratios = sorted(b / a for a, b in zip(o, f))
        med = ratios[len(ratios) // 2]
        print(f"| {name} | {rng(o)} | {rng(f)} | {rng(ratios, lambda x: f'{x:.2f}')} (median {med:.2f}) |")


if __name__ == "__main__":
    main()
