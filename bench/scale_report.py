#!/usr/bin/env python3
"""Turns bench/scale.sh's JSON into the "Scale" tables of BENCHMARKS.md.

usage: scale_report.py [--before HITS_JSON] [--before-run OLD_DIR] DIR
           the goals and the tables, from DIR/{scale,hits,memory,tool}.json
           (each optional); HITS_JSON is bench_hits' output on the build the
           pure-hit figures are compared with; OLD_DIR is an earlier run of
           bench/scale.sh whose figures get a column of the goals table
       scale_report.py --plot-data DIR [OLD_DIR]
           nanoseconds per filled name against n (gnuplot data, '?' where a
           fill did not finish; the cost so far of the library's unfinished
           fills in a column of its own; OLD_DIR's library beside it)

Repeated runs of one benchmark are reduced to their median, field by field;
the largest hit wait is also given over all runs.
"""
import json
import os
import statistics
import sys
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402  (the hit tables' parser)


def load(directory, name):
    path = os.path.join(directory, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def grouped(doc):
    """{name: [entries]} in the order of first appearance."""
    out = defaultdict(list)
    for b in (doc or {}).get("benchmarks", []):
        out[b["name"]].append(b)
    return out


def median(entries, key):
    values = [e[key] for e in entries if isinstance(e.get(key), (int, float))]
    return statistics.median(values) if values else None


def us(ns):
    return "-" if ns is None else f"{ns / 1e3:.1f}"


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt(x, digits=2):
    return "-" if x is None else f"{x:.{digits}f}"


class Goals:
    def __init__(self):
        self.rows = []  # (goal, target, shown, met)

    def add(self, goal, target, value, bound, op, text=None):
        if value is None:
            met = "NO"
            shown = text or "not measured"
        else:
            met = "yes" if (value >= bound if op == ">=" else value <= bound) else "NO"
            shown = text or f"{value:.3g}"
        self.rows.append((goal, target, shown, met))

    def table(self, before=None):
        """The goals; with `before` (the Goals of an earlier run) a column of its figures."""
        if before is None:
            return (["| goal | target | measured | met |", "|---|---|---:|---|"] +
                    [f"| {g} | {t} | {shown} | {met} |" for g, t, shown, met in self.rows])
        earlier = {g: shown for g, _, shown, _ in before.rows}
        return (["| goal | target | before | now | met now |", "|---|---|---:|---:|---|"] +
                [f"| {g} | {t} | {earlier.get(g, '-')} | {shown} | {met} |"
                 for g, t, shown, met in self.rows])


HIT_HEADS = "hit p50 µs | hit p99 µs | hit p99.9 µs | hit max µs (largest)"


def hit_cells(entries):
    """A table row's hit cells under HIT_HEADS: medians of the runs, and the
    largest maximum of any run in brackets."""
    largest = max(x["hit_max_ns"] for x in entries)
    return (f"{us(median(entries, 'hit_p50_ns'))} | {us(median(entries, 'hit_p99_ns'))} | "
            f"{us(median(entries, 'hit_p999_ns'))} | {us(median(entries, 'hit_max_ns'))} "
            f"({us(largest)})")


def library_and_lru_table(lines, heads, lib, lru, cells):
    """Appends a table with a row for the library's runs and one for the LRU
    map's: heads names the numeric columns after "cache", cells(entries)
    gives a row's cells, both separated by " | "."""
    lines.append(f"| cache | {heads} |")
    lines.append("|---|" + "---:|" * (heads.count("|") + 1))
    for label, entries in (("library", lib), ("lru-map", lru)):
        lines.append(f"| {label} | {cells(entries)} |")


def crawler_section(groups, goals, lines):
    for permille, big, small in ((10, 10, "1 %"), (100, 2, "10 %")):
        lib = groups.get(f"crawler/library/new_permille:{permille}")
        lru = groups.get(f"crawler/lru-map/new_permille:{permille}")
        if not lib or not lru:
            continue
        e = lib[0]
        lines.append(f"\n### Crawler mix, {small} new names ({int(e['cache_limit'])} cached, "
                     f"{int(e['hot_names'])} hot, {int(e['threads'])} threads, "
                     f"{len(lib)} runs of {e['seconds']:.3g} s, medians)\n")
        library_and_lru_table(
            lines, f"M lookups/s | {HIT_HEADS} | miss p50 µs | miss p99 µs | hot-name misses", lib, lru,
            lambda entries: f"{median(entries, 'lookups_per_second') / 1e6:.2f} | {hit_cells(entries)} | "
                            f"{us(median(entries, 'miss_p50_ns'))} | {us(median(entries, 'miss_p99_ns'))} | "
                            f"{median(entries, 'hot_misses'):.0f}")
        r = ratio(median(lib, "lookups_per_second"), median(lru, "lookups_per_second"))
        lines.append(f"\nlibrary / lru-map throughput: **{fmt(r)}**")
        goals.add(f"Crawler mix, {small} new names: library / LRU map", f">= {big}", r, big, ">=")
        goals.add(f"Hit p99, {small} new names", "<= 20 µs",
                  median(lib, "hit_p99_ns") / 1e3, 20, "<=",
                  f"{us(median(lib, 'hit_p99_ns'))} µs (LRU map {us(median(lru, 'hit_p99_ns'))})")


def stream_section(groups, goals, lines):
    lib, lru = groups.get("stream/library"), groups.get("stream/lru-map")
    if not lib or not lru:
        return
    e = lib[0]
    lines.append(f"\n### Hits under a publication stream (1 publishing thread, "
                 f"{int(e['threads']) - 1} hitting {int(e['hot_names'])} warm names, "
                 f"{int(e['cache_limit'])} cached, {len(lib)} runs of {e['seconds']:.3g} s, medians)\n")
    library_and_lru_table(
        lines, f"publications/s | M hits/s | {HIT_HEADS}", lib, lru,
        lambda entries: f"{median(entries, 'publications_per_second'):.0f} | "
                        f"{median(entries, 'hits_per_second') / 1e6:.2f} | {hit_cells(entries)}")
    largest = max(x["hit_max_ns"] for x in lib) / 1e6
    lru_largest = max(x["hit_max_ns"] for x in lru) / 1e6
    goals.add("Longest hit wait under a publication stream", "<= 1 ms", largest, 1, "<=",
              f"{largest:.2f} ms, median of runs {median(lib, 'hit_max_ns') / 1e6:.2f} ms "
              f"(LRU map {lru_largest:.2f} ms)")


def fill_rows(groups):
    """{impl: {n: entry}} for the fill runs: the run of median cost per name,
    or the one stopped at the cap (which is not repeated)."""
    rows = defaultdict(dict)
    for name, entries in groups.items():
        if name.startswith("fill/"):
            stopped = [e for e in entries if not e["finished"]]
            ranked = sorted(entries, key=lambda e: e["ns_per_name"])
            e = stopped[0] if stopped else ranked[(len(ranked) - 1) // 2]
            rows[e["impl"]][int(e["n"])] = dict(e, runs=len(entries))
    return rows


def fill_section(groups, goals, lines):
    rows = fill_rows(groups)
    if "library" not in rows:
        return
    sizes = sorted(rows["library"])
    e = rows["library"][sizes[0]]
    cap = e["cap_seconds"]
    lines.append(f"\n### Fill: n distinct names into an empty cache of limit n "
                 f"({int(e['threads'])} threads, cap {cap:.0f} s, the run of median cost of "
                 f"{e['runs']})\n")
    lines.append("| n | library names/s | lru-map names/s | library / lru-map | library ns per name | "
                 "lru-map ns per name | library seconds |")
    lines.append("|---:|---:|---:|---:|---:|---:|---:|")

    def cell(x):
        if not x["finished"]:
            return f"did not finish in {cap:.0f} s ({x['filled']:.0f} filled)"
        return f"{x['names_per_second'] / 1e3:.1f} k"

    def speedup(n):
        lib, lru = rows["library"].get(n), rows.get("lru-map", {}).get(n)
        if lib and lru and lib["finished"] and lru["finished"]:
            return lib["names_per_second"] / lru["names_per_second"]
        return None

    for n in sizes:
        lib, lru = rows["library"][n], rows.get("lru-map", {}).get(n)
        so_far = "" if lib["finished"] else " (so far)"
        lines.append(f"| {n} | {cell(lib)} | {cell(lru) if lru else '-'} | {fmt(speedup(n), 3)} | "
                     f"{lib['ns_per_name']:.0f}{so_far} | "
                     f"{lru['ns_per_name']:.0f} | {lib['seconds']:.2f} |" if lru else
                     f"| {n} | {cell(lib)} | - | - | {lib['ns_per_name']:.0f}{so_far} | - | "
                     f"{lib['seconds']:.2f} |")
    small, big = sizes[0], sizes[-1]

    def growth(impl):
        a, b = rows[impl].get(small), rows[impl].get(big)
        if a and b and a["finished"] and b["finished"]:
            return b["ns_per_name"] / a["ns_per_name"]
        return None

    g_lib, g_lru = growth("library"), growth("lru-map")
    lines.append(f"\nPer-name cost growth {small} -> {big}: library {fmt(g_lib)}x, "
                 f"lru-map {fmt(g_lru)}x")
    for n in [n for n in (65536, big) if n in rows["library"]]:
        r = speedup(n)
        goals.add(f"Fill {n} names: library / LRU map", ">= 1", r, 1, ">=",
                  None if r is not None else f"did not finish in {cap:.0f} s")
    goals.add(f"Per-name fill cost, {big} vs {small}", "<= 2", g_lib, 2, "<=",
              None if g_lib is not None else f"{big} did not finish in {cap:.0f} s")
    top = rows["library"][big]
    goals.add(f"{big} names filled", "< 60 s", top["seconds"] if top["finished"] else None, 60, "<=",
              f"{top['seconds']:.1f} s" if top["finished"] else f"did not finish in {cap:.0f} s")


def hits_section(hits_doc, before_doc, goals, lines):
    if hits_doc is None:
        return
    after = report.hit_table(report.runs(hits_doc))
    size = 1000 if 1000 in after else sorted(after)[-1]
    row = after[size]
    threads = sorted(row["library"])
    one, top = threads[0], threads[-1]
    brow = None
    if before_doc is not None:
        before = report.hit_table(report.runs(before_doc))
        brow = before.get(size)
    lines.append(f"\n### Pure hits, {size} cached names (M hits/s, medians)\n")
    lines.append("| threads | library before | library now | now / before |")
    lines.append("|---:|---:|---:|---:|")
    for t in threads:
        now = row["library"].get(t)
        was = brow["library"].get(t) if brow else None
        lines.append(f"| {t} | {fmt(was and was / 1e6, 1)} | {now / 1e6:.1f} | {fmt(ratio(now, was))} |")
    for t, label in ((one, "1 thread"), (top, f"{top} threads (all cores)")):
        now = row["library"].get(t)
        was = brow["library"].get(t) if brow else None
        goals.add(f"Pure hits, {label}: now / before", ">= 0.95", ratio(now, was), 0.95, ">=")


def memory_section(memory_doc, goals, lines, cap):
    entries = [b for b in (memory_doc or {}).get("benchmarks", []) if b.get("run_type") != "aggregate"]
    if not entries:
        for kind in ("short", "long"):
            goals.add(f"Bytes per record beyond the name, {kind} names", "<= 96", None, 96, "<=",
                      f"did not finish in {cap} s")
        return
    for kind, n, b in report.memory_table(entries, lines, {"short": "short", "long": "long"}):
        goals.add(f"Bytes per record beyond the name, {kind} names", "<= 96",
                  b["bytes_beyond_name"], 96, "<=", f"{b['bytes_beyond_name']:.1f} at {n} records")


def tool_section(tool_doc, lines):
    entries = (tool_doc or {}).get("benchmarks", [])
    if not entries:
        return
    e = entries[0]
    lines.append(f"\n### The tool on {e['n']} distinct names, {e['threads']} threads "
                 "(dnsresolve built against the instant resolver)\n")
    lines.append("| mode | wall s (whole process) | tool's wall time s | lookups/s |")
    lines.append("|---|---:|---:|---:|")
    for e in entries:
        if not e["finished"]:
            lines.append(f"| {e['mode']} | did not finish in {e['cap_seconds']} s | - | - |")
        else:
            rate = e.get("lookups_per_second")
            lines.append(f"| {e['mode']} | {e['seconds']:.2f} | {fmt(e.get('tool_wall_seconds'), 2)} | "
                         f"{'-' if rate is None else f'{rate:.0f}'} |")


def alternate_section(directory, lines):
    """The crawler and stream runs of another build alternating with this one's."""
    rounds = []
    for r in range(1, 100):
        other, now = load(directory, f"alternate-other-{r}.json"), load(directory, f"alternate-now-{r}.json")
        if other is None or now is None:
            break
        rounds.append((r, other, now))
    if not rounds:
        return
    lines.append("\n### This build and another, alternating (one run each per round; in brackets "
                 "the ratio to the map of the same run)\n")
    lines.append("| round | build | crawler 1 %: M lookups/s | hit p99 µs | crawler 10 %: M lookups/s | "
                 "hit p99 µs | stream: publications/s | M hits/s | hit max ms | load |")
    lines.append("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r, other, now in rounds:
        for label, doc in (("other", other), ("this", now)):
            b = {x["name"]: x for x in doc["benchmarks"]}
            cells = []
            for permille in (10, 100):
                lib = b.get(f"crawler/library/new_permille:{permille}")
                lru = b.get(f"crawler/lru-map/new_permille:{permille}")
                cells.append(f"{lib['lookups_per_second'] / 1e6:.2f} "
                             f"({ratio(lib['lookups_per_second'], lru['lookups_per_second']):.2f}) | "
                             f"{us(lib['hit_p99_ns'])}" if lib and lru else "- | -")
            st = b.get("stream/library")
            cells.append(f"{st['publications_per_second']:.0f} | {st['hits_per_second'] / 1e6:.1f} | "
                         f"{st['hit_max_ns'] / 1e6:.1f}" if st else "- | - | -")
            lines.append(f"| {r} | {label} | " + " | ".join(cells) +
                         f" | {doc['context'].get('load_before', '-')} |")


def build(directory, before_path, before_run=None):
    scale = load(directory, "scale.json")
    groups = grouped(scale)
    goals = Goals()
    lines = []
    earlier = None
    if before_run:
        earlier = Goals()
        before_scale = load(before_run, "scale.json")
        bgroups = grouped(before_scale)
        crawler_section(bgroups, earlier, [])
        stream_section(bgroups, earlier, [])
        fill_section(bgroups, earlier, [])
        memory_section(load(before_run, "memory.json"), earlier, [],
                       (before_scale or {}).get("context", {}).get("cap_seconds", "?"))
    crawler_section(groups, goals, lines)
    stream_section(groups, goals, lines)
    fill_section(groups, goals, lines)
    before = None
    if before_path:
        with open(before_path) as f:
            before = json.load(f)
    hits_section(load(directory, "hits.json"), before, goals, lines)
    cap = (scale or {}).get("context", {}).get("cap_seconds", "?")
    memory_section(load(directory, "memory.json"), goals, lines, cap)
    tool_section(load(directory, "tool.json"), lines)
    alternate_section(directory, lines)
    head = []
    ctx = (scale or {}).get("context")
    if ctx:
        load_avg = ""
        if "load_before" in ctx:
            load_avg = f", load average {ctx['load_before']} at the start, {ctx['load_after']} at the end"
        head.append(f"Machine: {ctx['num_cpus']} CPUs, host {ctx['host_name']}, run {ctx['date']}"
                    f"{load_avg}\n")
    return "\n".join(head + ["### Goals\n"] + goals.table(earlier) + lines) + "\n"


def plot_data(directory, before_dir=None):
    rows = fill_rows(grouped(load(directory, "scale.json")))
    before = fill_rows(grouped(load(before_dir, "scale.json"))) if before_dir else {}
    sizes = sorted(set(rows.get("library", {})) | set(rows.get("lru-map", {})))
    text = ["# n library lru-map library_stopped before before_stopped (ns per name; '?': none; "
            "*_stopped: the cost so far of a library fill that did not finish; before: the "
            "library of the earlier run)"]

    def finished(e):
        return f"{e['ns_per_name']:.1f}" if e and e["finished"] else "?"

    def stopped(e):
        return f"{e['ns_per_name']:.1f}" if e and not e["finished"] else "?"

    for n in sizes:
        lib, lru = rows.get("library", {}).get(n), rows.get("lru-map", {}).get(n)
        old = before.get("library", {}).get(n)
        text.append(f"{n} {finished(lib)} {finished(lru)} {stopped(lib)} {finished(old)} {stopped(old)}")
    return "\n".join(text) + "\n"


def main(argv):
    if len(argv) in (2, 3) and argv[0] == "--plot-data":
        sys.stdout.write(plot_data(*argv[1:]))
        return 0
    before = before_run = None
    while len(argv) >= 3 and argv[0] in ("--before", "--before-run"):
        if argv[0] == "--before":
            before = argv[1]
        else:
            before_run = argv[1]
        argv = argv[2:]
    if len(argv) == 1:
        sys.stdout.write(build(argv[0], before, before_run))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
