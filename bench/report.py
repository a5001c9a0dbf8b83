#!/usr/bin/env python3
"""Turns the benchmarks' JSON output into the tables of BENCHMARKS.md.

usage: report.py DIR            markdown tables and the goals, from
                                DIR/{hits,cache,direct}.json
       report.py --plot-data DIR   hit throughput by threads (gnuplot data)
       report.py --peers DIR       the peers table, from DIR/peers.jsonl
       report.py --peers-plot DIR  hits/s by peer and threads (gnuplot data)
       report.py --check FILE...   smoke check: every benchmark ran, without
                                   errors, and its correctness counters hold

Every figure is the median over repetitions when the run had repetitions.
No timing is ever checked by --check.
"""
import json
import os
import statistics
import sys
from collections import defaultdict


def load(path):
    with open(path) as f:
        return json.load(f)


def runs(doc):
    """{run_name: entry}, with the median aggregate when there is one."""
    by_name = defaultdict(list)
    medians = {}
    for b in doc.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = b
        else:
            by_name[name].append(b)
    out = {}
    for name, entries in by_name.items():
        if name in medians:
            out[name] = medians[name]
        elif len(entries) == 1:
            out[name] = entries[0]
        else:  # repetitions without aggregates: take medians field by field
            merged = dict(entries[0])
            for key, value in entries[0].items():
                if isinstance(value, (int, float)) and not isinstance(value, bool):
                    merged[key] = statistics.median(e[key] for e in entries)
            out[name] = merged
    return out


def hit_table(hits):
    """{size: {variant: {threads: hits per second}}}"""
    table = defaultdict(lambda: defaultdict(dict))
    for name, b in hits.items():
        parts = name.split("/")
        # hits/all/K and hits/all-baseline/K are LookupAll's rows, by
        # address count, not by cache size.
        if parts[0] != "hits" or parts[1] in ("all", "all-baseline"):
            continue
        variant, size = parts[1], int(parts[2])
        threads = int(b.get("threads", 1))
        table[size][variant][threads] = b["items_per_second"]
    return table


def shape_table(hits):
    """{shape: {variant: {threads: hits per second}}} from the shapes/ runs."""
    table = defaultdict(lambda: defaultdict(dict))
    for name, b in hits.items():
        parts = name.split("/")
        if parts[0] != "shapes":
            continue
        table[parts[1]][parts[2]][int(b.get("threads", 1))] = b["items_per_second"]
    return table


SHAPES = [("early", "differ early: `host123.example.net`"),
          ("prefix", "long shared prefix: `www.shared-prefix-123.example.com`"),
          ("cloud", "cloud, differ late: `ip-10-0-12-34.ec2.internal`"),
          ("long", "long, 60-100 bytes")]


VARIANTS = ["library", "library+expiry", "no-lock", "no-lock+stripes", "scalable-lock", "basic-rwlock",
            "shared-mutex-map", "mutex-map"]

# Ratio rows under each hit table: (label, numerator, denominator); bold rows
# are the ones the goals are stated in.
RATIO_ROWS = [
    ("**library / no-lock**", "library", "no-lock"),
    ("**library / mutex-map**", "library", "mutex-map"),
    ("**library+expiry / library**", "library+expiry", "library"),
    ("library / shared-mutex-map", "library", "shared-mutex-map"),
    ("scalable-lock / no-lock", "scalable-lock", "no-lock"),
    ("library / scalable-lock", "library", "scalable-lock"),
    ("no-lock+stripes / no-lock", "no-lock+stripes", "no-lock"),
]


def memory_table(entries, lines, labels):
    """Appends the table of heap bytes per cached record, from the memory/
    benchmark entries, to lines, naming the names column by labels["short"] or
    labels["long"]. Returns (kind, records, entry) per Lookup row, kind
    "short" or "long", for the goals; LookupAll rows (all_addresses:K) are
    listed but not returned."""
    lines.append("\n### Memory per cached record\n")
    lines.append("| records | names | heap bytes per record | name bytes (avg, with NUL) | beyond the name |")
    lines.append("|---:|---|---:|---:|---:|")
    rows = []
    for b in sorted(entries, key=lambda b: b["name"]):
        kind = "long" if "long_names:1" in b["name"] else "short"
        n = b["name"].split("n:")[1].split("/")[0]
        addresses = int(b["name"].split("all_addresses:")[1].split("/")[0]) \
            if "all_addresses:" in b["name"] else 0
        label = labels[kind] + (f", LookupAll of {addresses} addresses" if addresses else "")
        lines.append(f"| {n} | {label} | {b['bytes_per_record']:.1f} | {b['name_bytes']:.1f} | "
                     f"{b['bytes_beyond_name']:.1f} |")
        if not addresses:
            rows.append((kind, n, b))
    return rows


def fmt_rate(r):
    return f"{r / 1e6:.1f}"


def ratio(a, b):
    return a / b if b else float("nan")


def report(directory):
    lines = []
    goals = []
    ctx = None

    hits_path = os.path.join(directory, "hits.json")
    if os.path.exists(hits_path):
        doc = load(hits_path)
        ctx = doc.get("context", {})
        hits = runs(doc)
        table = hit_table(hits)
        for size in sorted(table):
            row = table[size]
            threads = sorted(row["library"])
            lines.append(f"\n### Hits, {size} cached names (M hits/s, all threads together)\n")
            lines.append("| variant | " + " | ".join(f"{t} thr" for t in threads) + " |")
            lines.append("|---|" + "---:|" * len(threads))
            for v in VARIANTS:
                if v in row:
                    lines.append(f"| {v} | " + " | ".join(fmt_rate(row[v].get(t, 0)) for t in threads) + " |")
            for label, num, den in RATIO_ROWS:
                lines.append(f"| {label} | " +
                             " | ".join(f"{ratio(row[num][t], row[den][t]):.2f}" for t in threads) + " |")
            if size == 1000:
                one, top = threads[0], threads[-1]
                goals.append(("Hits vs no-lock limit, 1 thread", ">= 0.9",
                              ratio(row["library"][one], row["no-lock"][one]), 0.9, ">="))
                goals.append((f"Hits vs no-lock limit, {top} threads", ">= 0.9",
                              ratio(row["library"][top], row["no-lock"][top]), 0.9, ">="))
                goals.append((f"Hits vs mutex map, {top} threads", ">= 10",
                              ratio(row["library"][top], row["mutex-map"][top]), 10, ">="))
                goals.append(("Hits vs mutex map, 1 thread", ">= 0.8",
                              ratio(row["library"][one], row["mutex-map"][one]), 0.8, ">="))
                for t in (one, top):
                    goals.append((f"Hits with an expiry policy vs without, {t} thr", ">= 0.97",
                                  ratio(row["library+expiry"][t], row["library"][t]), 0.97, ">="))
        shapes = shape_table(hits)
        if shapes:
            lines.append("\n### Hits by name shape, 1000 cached names\n")
            lines.append("| names | threads | library M/s | mutex-map M/s | no-lock M/s | "
                         "**library / mutex-map** | **library / no-lock** |")
            lines.append("|---|---:|---:|---:|---:|---:|---:|")
            for shape, label in SHAPES:
                if shape not in shapes:
                    continue
                row = shapes[shape]
                threads = sorted(row["library"])
                for t in threads:
                    lib, mm, nl = row["library"][t], row["mutex-map"][t], row["no-lock"][t]
                    lines.append(f"| {label} | {t} | {fmt_rate(lib)} | {fmt_rate(mm)} | "
                                 f"{fmt_rate(nl)} | {ratio(lib, mm):.2f} | {ratio(lib, nl):.2f} |")
                    mm_target = 1 if t == threads[0] else 10
                    goals.append((f"Hits vs mutex map, {shape} names, {t} thr", f">= {mm_target}",
                                  ratio(lib, mm), mm_target, ">="))
                    goals.append((f"Hits vs no-lock limit, {shape} names, {t} thr", ">= 0.9",
                                  ratio(lib, nl), 0.9, ">="))
        allocs = [b.get("allocs_per_hit", 0) for n, b in hits.items()
                  if n.startswith(("hits/library/", "shapes/")) and "/library/" in n]
        if allocs:
            lines.append(f"\nAllocations per library hit (largest over all runs): {max(allocs):g}")
        mem = [b for n, b in hits.items() if n.startswith("memory/")]
        if mem:
            labels = {"long": "long (> 31 bytes, on the heap)", "short": "short (inline)"}
            for kind, n, b in memory_table(mem, lines, labels):
                goals.append((f"Bytes per record beyond the name ({kind} names, {n})", "<= 96",
                              b["bytes_beyond_name"], 96, "<="))

    cache_path = os.path.join(directory, "cache.json")
    if os.path.exists(cache_path):
        cache = runs(load(cache_path))
        pub = defaultdict(dict)  # (workload) -> {(impl, n): us}
        for name, b in cache.items():
            parts = name.split("/")
            if parts[0] == "publish":
                pub[parts[1]][(parts[2], int(parts[3]))] = b["real_time"]  # in us
        for workload in ("misses", "mixed"):
            if workload not in pub:
                continue
            p = pub[workload]
            sizes = sorted({n for _, n in p})
            lines.append(f"\n### Publication, workload {workload} (us per iteration)\n")
            lines.append("| n | library | literal-sort | library / literal |")
            lines.append("|---:|---:|---:|---:|")
            for n in sizes:
                lib, lit = p.get(("library", n)), p.get(("literal-sort", n))
                lines.append(f"| {n} | {lib:.1f} | {lit:.1f} | {ratio(lib, lit):.3f} |")
            if len(sizes) >= 2:
                small, big = sizes[-2], sizes[-1]
                growth = ratio(p[("library", big)], p[("library", small)])
                lines.append(f"\nLibrary growth {small} -> {big}: {growth:.2f}x "
                             f"(literal: {ratio(p[('literal-sort', big)], p[('literal-sort', small)]):.2f}x)")
                goals.append((f"Publication at {big} vs literal sort ({workload})", "<= 0.15",
                              ratio(p[("library", big)], p[("literal-sort", big)]), 0.15, "<="))
                goals.append((f"Publication growth {small} -> {big} ({workload})", "<= 5",
                              growth, 5, "<="))
        herd = {n: b for n, b in cache.items() if n.startswith("herd/")}
        if herd:
            lines.append("\n### Herd: one uncached name, all threads at once\n")
            lines.append("| variant | threads | delay ms | resolutions | wall ms | wall / delay |")
            lines.append("|---|---:|---:|---:|---:|---:|")
            for name in sorted(herd):
                b = herd[name]
                t = name.split("threads:")[1].split("/")[0]
                d = name.split("delay_ms:")[1].split("/")[0]
                lines.append(f"| {name.split('/')[1]} | {t} | {d} | {b['resolutions']:g} | "
                             f"{b['wall_ms']:.1f} | {b['wall_over_delay']:.3f} |")
            lib = next(b for n, b in herd.items() if n.startswith("herd/library"))
            goals.append(("Herd: resolutions", "== 1", lib["resolutions"], 1, "=="))
            goals.append(("Herd: wall time / resolution delay", "<= 1.2", lib["wall_over_delay"], 1.2, "<="))

    direct_path = os.path.join(directory, "direct.json")
    if os.path.exists(direct_path):
        direct = runs(load(direct_path))
        cases = [("hosts", "\"localhost\" from /etc/hosts through glibc", "us"),
                 ("instant", "an instant stand-in for gethostbyname_r", "ns")]
        lines.append("\n### Direct branch (median per call)\n")
        lines.append("| resolver | library Lookup(..., false) | gethostbyname_r | "
                     "library / gethostbyname_r |")
        lines.append("|---|---:|---:|---:|")
        for case, label, unit in cases:
            lib = direct.get(f"direct/library/{case}")
            raw = direct.get(f"direct/gethostbyname_r/{case}")
            if lib is None or raw is None:
                continue
            r = ratio(lib["real_time"], raw["real_time"])
            lines.append(f"| {label} | {lib['real_time']:.2f} {unit} | {raw['real_time']:.2f} {unit} "
                         f"| {r:.3f} |")
            goals.append((f"Direct branch vs gethostbyname_r ({case})", "<= 1.05", r, 1.05, "<="))

    out = []
    if ctx:
        out.append(f"Machine: {ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz, "
                   f"host {ctx.get('host_name')}, run {ctx.get('date')}")
    out.append("\n### Goals\n")
    out.append("| goal | target | measured | met |")
    out.append("|---|---|---:|---|")
    for name, target, value, bound, op in goals:
        met = {"<=": value <= bound, ">=": value >= bound, "==": value == bound}[op]
        out.append(f"| {name} | {target} | {value:.3f} | {'yes' if met else 'NO'} |")
    return "\n".join(out + lines) + "\n"


def plot_data(directory):
    table = hit_table(runs(load(os.path.join(directory, "hits.json"))))
    size = 1000 if 1000 in table else sorted(table)[-1]
    row = table[size]
    variants = [v for v in VARIANTS if v in row]
    threads = sorted(row["library"])
    text = ["# threads " + " ".join(variants) + f"  (M hits/s, {size} names)"]
    for t in threads:
        text.append(f"{t} " + " ".join(f"{row[v].get(t, 0) / 1e6:.3f}" for v in variants))
    return "\n".join(text) + "\n", variants, size


PEERS = [("library", "this library, in process (glibc behind it)"),
         ("mutex-map", "std::mutex + unordered_map, in process (glibc behind it)"),
         ("nscd", "glibc + nscd, hosts cache on"),
         ("glibc+unbound", "glibc, unbound on loopback, no in-process cache"),
         ("c-ares+unbound", "c-ares, a channel per thread, 64 in flight, unbound on loopback")]


def peer_rows(directory):
    """{peer: {"hits": {threads: row}, "rush": row}} from peers.jsonl; the
    rush row holds the median of each figure over the repeated rushes."""
    rows = defaultdict(lambda: {"hits": {}, "rush": None})
    rushes = defaultdict(list)
    with open(os.path.join(directory, "peers.jsonl")) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            r = json.loads(line)
            if r["work"] == "hits":
                rows[r["peer"]]["hits"][r["threads"]] = r
            else:
                rushes[r["peer"]].append(r)
    for peer, runs_ in rushes.items():
        merged = dict(runs_[0])
        for key in ("per_second", "queries", "p50_us", "p99_us", "seconds"):
            merged[key] = statistics.median(x[key] for x in runs_)
        merged["failures"] = sum(x["failures"] for x in runs_)
        merged["runs"] = len(runs_)
        merged["queries_range"] = (min(x["queries"] for x in runs_), max(x["queries"] for x in runs_))
        rows[peer]["rush"] = merged
    return rows


def fmt_count(x):
    if x >= 1e6:
        return f"{x / 1e6:.1f} M"
    if x >= 1e3:
        return f"{x / 1e3:.0f} k"
    return f"{x:.0f}"


def fmt_us(x):
    return f"{x:.2f}" if x < 10 else f"{x:.0f}"


def rush_queries(rush):
    if "queries_range" not in rush:
        return "-"
    low, high = rush["queries_range"]
    return f"{low:g}" if low == high else f"{low:g}-{high:g}"


def peers_report(directory):
    rows = peer_rows(directory)
    threads = sorted({t for r in rows.values() for t in r["hits"]})
    out = ["| peer | " + " | ".join(f"hits/s, {t} thr" for t in threads) +
           f" | hit p50 / p99 us, {threads[-1]} thr | rush lookups/s (median) | rush queries at the server (range) |"
           " rush p50 / p99 us (median) | failures |",
           "|---|" + "---:|" * len(threads) + "---:|---:|---:|---:|---:|"]
    lib = rows.get("library", {}).get("hits", {})
    for peer, label in PEERS:
        if peer not in rows:
            continue
        r = rows[peer]
        hits = [r["hits"].get(t) for t in threads]
        top = hits[-1]
        rush = r["rush"] or {}
        failures = sum(h["failures"] + h["warm_failures"] for h in hits if h) + rush.get("failures", 0)
        cells = [fmt_count(h["per_second"]) if h else "-" for h in hits]
        out.append(f"| {label} | " + " | ".join(cells) +
                   (f" | {fmt_us(top['p50_us'])} / {fmt_us(top['p99_us'])}" if top else " | -") +
                   f" | {fmt_count(rush.get('per_second', 0))} | {rush_queries(rush)} | "
                   f"{fmt_us(rush.get('p50_us', 0))} / {fmt_us(rush.get('p99_us', 0))} | {failures} |")
    if lib:
        out.append("\nHits, this library / peer (same run):\n")
        out.append("| peer | " + " | ".join(f"{t} thr" for t in threads) + " |")
        out.append("|---|" + "---:|" * len(threads))
        for peer, label in PEERS:
            if peer == "library" or peer not in rows:
                continue
            h = rows[peer]["hits"]
            out.append(f"| {peer} | " + " | ".join(
                f"{ratio(lib[t]['per_second'], h[t]['per_second']):.0f}x" if t in h and t in lib
                else "-" for t in threads) + " |")
    return "\n".join(out) + "\n"


def peers_plot_data(directory):
    rows = peer_rows(directory)
    threads = sorted({t for r in rows.values() for t in r["hits"]})
    text = ["# peer " + " ".join(f"{t}thr" for t in threads)]
    for peer, _ in PEERS:
        if peer in rows:
            text.append(f'"{peer}" ' + " ".join(
                f"{rows[peer]['hits'][t]['per_second']:.1f}" if t in rows[peer]["hits"] else "NaN"
                for t in threads))
    return "\n".join(text) + "\n"


def check(paths):
    failed = 0
    passed = 0
    for path in paths:
        for b in load(path).get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            name = b["name"]
            problems = []
            if b.get("error_occurred"):
                problems.append(b.get("error_message", "error"))
            for counter in ("misses", "failures", "extra_misses"):
                if b.get(counter, 0) != 0:
                    problems.append(f"{counter}={b[counter]}")
            if "/library/" in name and b.get("allocs_per_hit", 0) != 0:
                problems.append(f"allocs_per_hit={b['allocs_per_hit']}")
            if name.startswith("herd/library") and b.get("resolutions") != 1:
                problems.append(f"resolutions={b.get('resolutions')}")
            if problems:
                failed += 1
                print(f"FAILED {name}: {', '.join(problems)}")
            else:
                passed += 1
    print(f"bench-smoke: {passed} passed, {failed} failed")
    return 1 if failed or not passed else 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "--check":
        return check(argv[1:])
    if len(argv) == 2 and argv[0] == "--peers":
        sys.stdout.write(peers_report(argv[1]))
        return 0
    if len(argv) == 2 and argv[0] == "--peers-plot":
        sys.stdout.write(peers_plot_data(argv[1]))
        return 0
    if len(argv) == 2 and argv[0] == "--plot-data":
        text, _, _ = plot_data(argv[1])
        sys.stdout.write(text)
        return 0
    if len(argv) == 1:
        sys.stdout.write(report(argv[0]))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
