#!/usr/bin/python3
"""Reads the FIGURE lines of benchmark runs (see bench/figure.hpp).

  bench_figures.py check RUN            table of figure, goal and verdict;
                                        status 1 when a goal is missed or a
                                        program failed
  bench_figures.py compare EARLIER RUN  figures that moved by more than their
                                        noise band; status 1 when any did

A run file holds, per program, a line `BENCH {"program":..., "loadavg":...}`
before its output and `EXIT {"program":..., "status":N}` after it; every other
line except FIGURE lines is ignored, so a whole saved log works as well.
"""

import json
import sys


def read_run(path):
    """Figures in file order, keyed by name, and the programs' exit states."""
    figures = {}
    exits = {}
    program = "?"
    load = ""
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            kind, _, rest = line.strip().partition(" ")
            if kind not in ("BENCH", "EXIT", "FIGURE"):
                continue
            try:
                record = json.loads(rest)
            except json.JSONDecodeError as e:
                sys.exit(f"{path}:{number}: not a {kind} line: {e}")
            if kind == "BENCH":
                program = record.get("program", "?")
                load = record.get("loadavg", "")
            elif kind == "EXIT":
                exits[record.get("program", program)] = record.get("status", 0)
            else:
                record["program"] = program
                record["load"] = load
                figures[record["name"]] = record
    return figures, exits


def number(value):
    if value is None:
        return "-"
    return f"{value:.4g}"


def band(figure, earlier):
    """The noise band in the figure's unit around the earlier value."""
    noise = figure.get("noise") or 0
    if isinstance(noise, str) and noise.endswith("%"):
        base = earlier if earlier is not None else figure.get("value") or 0
        return abs(base) * float(noise[:-1]) / 100.0
    return abs(float(noise))


def noise_text(figure):
    noise = figure.get("noise") or 0
    return noise if isinstance(noise, str) else f"{noise:g}"


def print_table(header, rows):
    widths = [max(len(str(row[i])) for row in [header] + rows) for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(str(cell).ljust(widths[i]) for i, cell in enumerate(row)).rstrip())


def check(path):
    figures, exits = read_run(path)
    rows = []
    failed = 0
    missed_programs = set()
    for figure in figures.values():
        value = number(figure.get("value"))
        unit = figure.get("unit", "")
        if figure.get("ref"):
            value += f" {unit} of {figure['ref']}"
        elif unit:
            value += f" {unit}"
        met = figure.get("met")
        if not figure.get("goal"):
            verdict = "info"
        elif met:
            verdict = "met"
        else:
            verdict = "MISSED"
            failed += 1
            missed_programs.add(figure["program"])
        rows.append([figure["name"], value, figure.get("goal") or "-", verdict, figure.get("load", "")])
    for program, status in exits.items():
        # A program that ends with 1 after a missed goal has said so already.
        if status != 0 and not (status == 1 and program in missed_programs):
            rows.append([program, f"exit status {status}", "0", "FAILED", ""])
            failed += 1
    if not rows:
        print(f"{path}: no figures")
        return 1
    print_table(["figure", "value", "goal", "verdict", "load average"], rows)
    print(f"{failed} goal(s) missed or program(s) failed" if failed else "all goals met")
    return 1 if failed else 0


def compare(earlier_path, path):
    earlier, _ = read_run(earlier_path)
    current, _ = read_run(path)
    rows = []
    moved = 0
    for name, figure in current.items():
        value = figure.get("value")
        before = earlier.get(name, {}).get("value")
        if name not in earlier:
            rows.append([name, "-", number(value), "-", noise_text(figure), "new"])
            continue
        if value is None or before is None:
            rows.append([name, number(before), number(value), "-", noise_text(figure), "no value"])
            moved += 1
            continue
        change = value - before
        # The wider of the two runs' bands, so a band narrowed by the change
        # itself does not flag its own run.
        width = max(band(figure, before), band(earlier[name], before))
        verdict = "MOVED" if abs(change) > width else "same"
        moved += verdict == "MOVED"
        rows.append([name, number(before), number(value), f"{change:+.4g}", noise_text(figure), verdict])
    for name in earlier:
        if name not in current:
            rows.append([name, number(earlier[name].get("value")), "-", "-", noise_text(earlier[name]), "gone"])
    print_table(["figure", "earlier", "now", "change", "noise band", "verdict"], rows)
    print(f"{moved} figure(s) moved beyond their noise band" if moved else "no figure moved beyond its noise band")
    return 1 if moved else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "check":
        return check(argv[2])
    if len(argv) == 4 and argv[1] == "compare":
        return compare(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
