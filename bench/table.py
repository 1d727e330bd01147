"""The speed-ups of bench.py runs on several interpreters, in one table: a case a
row, an interpreter a column, the case's target beside them.

    table.py 3.11.json 3.13.json ...     (each written by bench.py --json)
"""
import json
import sys


def main(paths):
    runs = []
    for path in paths:
        with open(path) as f:
            runs.append(json.load(f))
    names = [run["python"].split()[0] for run in runs]
    cases = []
    for run in runs:
        cases += [c for c in list(run["cases"]) + list(run["skipped"]) if c not in cases]
    # A case's target, and on which interpreters it is missed.
    need, missed = {}, {}
    for column, run in enumerate(runs):
        for label, _, met, case, *_ in run.get("targets", []):
            key = case if case is not None else label
            need[key] = label[len(case):].strip() if case is not None else ""
            if not met:
                missed.setdefault(key, set()).add(column)
            if case is None and key not in cases:
                cases.append(key)
    width = max(len(c) for c in cases) + 2
    print(f"{'speed-up':{width}}" + "".join(f"{n:>10}" for n in names) + "  target")
    misses = 0
    for case in cases:
        cells = []
        for column, run in enumerate(runs):
            r = run["cases"].get(case)
            value = next((t[1] for t in run.get("targets", []) if t[3] is None and t[0] == case), None)
            if r is not None:
                value = r["ratio"]
            if value is None:
                cells.append(f"{'skip' if case in run['skipped'] else '-':>10}")
                continue
            miss = column in missed.get(case, ())
            misses += miss
            cells.append(f"{value:8.2f}{'x' if r is not None else ' '}{'!' if miss else ' '}")
        print(f"{case:{width}}" + "".join(cells) + "  " + need.get(case, ""))
    print(f"\n! a target missed ({misses}); skip: the case cannot run there (see bench.py)")
    return 1 if misses else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
