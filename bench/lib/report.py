"""Turns the raw figures of one bench/run into bench/RESULTS.md and the
charts in bench/charts/.

Usage: report.py WORK BENCH_DIR
WORK holds what bench/run measured: json/ (hyperfine), memory.tsv,
strace-*.txt and meta.tsv; BENCH_DIR is where RESULTS.md, charts/ and
dev-loop.tsv live.
"""

import json
import os
import pathlib
import statistics
import subprocess
import sys

WORK = pathlib.Path(sys.argv[1])
BENCH = pathlib.Path(sys.argv[2])
CHARTS = BENCH / "charts"
PERCHES = [1, 10, 100, 1000, 10000]
SPOOL_ROWS = [1, 100, 10000, 100000]
SECTIONS = [6, 60, 600, 2000]
SHAPES = {
    "objects": "`[{},{},...]`",
    "nested": "nested `[[[...]]]`",
    "string": "one long string",
    "headings": "nothing but headings",
}
MIB = 1024 * 1024
PATH_MEMORY_LIMIT_KIB = 4 * 1024
INPUT_MEMORY_FACTOR = 3


def read_tsv(path: pathlib.Path) -> list[list[str]]:
    if not path.exists():
        return []
    return [line.split("\t") for line in path.read_text().splitlines() if line]


META = {row[0]: row[1] if len(row) > 1 else "" for row in read_tsv(WORK / "meta.tsv")}

LABELS = {
    "floor-static": "empty static C program",
    "floor-cxx": "empty static-pie C++ program with iostreams (bench/empty_cxx.cpp)",
    "floor-true": "/bin/true",
    "floor-launch": "empty static C program, through launch",
    "floor-sh": "sh running an empty script",
    "floor-durable": "durability floor (bench/durability_floor.c)",
    "floor-durable-memory": "durability floor, fixture on tmpfs",
    "python": f"python3 -c pass ({META.get('python', '')})",
    "node": f"node -e 0 ({META.get('node', '')})",
    "kez-guard-direct": "kez hook-idle, guard set (KEZ_ECHO_COMMUNE=1)",
    "kez-guard": "kez hook-idle, guard set, through launch",
    "kez-equal": "kez hook-idle, equal version (the common path)",
    "kez-deliver-empty": "kez deliver, nothing queued (before every prompt)",
    "kez-equal-1mib": "kez hook-idle, equal version, 1 MiB payload",
    "kez-remind": "kez version-remind 1.10.9",
    "kez-emit": "kez hook-idle, emission",
    "kez-emit-memory": "kez hook-idle, emission, fixture on tmpfs",
    "kez-first": "kez hook-idle, first install",
    "dyn-equal": "kez hook-idle, equal version (dynamic link)",
    "dyn-guard": "kez hook-idle, guard set (dynamic link)",
    "dyn-emit": "kez hook-idle, emission (dynamic link)",
    "kez-17": "17 kez emissions in a shell loop",
    "suite-direct": "the suite, 16 scenarios, run directly",
    "suite-ctest": "the suite through ctest -j 2",
}
for n in PERCHES:
    perches = "1 perch" if n == 1 else f"{n:,} perches (match last)"
    LABELS[f"equal-perches-{n}"] = f"common path, {perches}"
    LABELS[f"grow-perches-{n}"] = f"emission, {perches}"
for n in SPOOL_ROWS:
    held = f"{n:,} row{'' if n == 1 else 's'}"
    LABELS[f"grow-spool-{n}"] = f"emission, spool holding {held}"
    LABELS[f"floor-spool-{n}"] = f"durability floor, spool holding {held}"
for n in SECTIONS:
    LABELS[f"grow-changelog-{n}"] = f"emission, {n:,}-section changelog"

BARE = {"floor-static", "floor-cxx", "floor-true", "floor-sh", "floor-durable", "floor-durable-memory",
        "python", "node", "kez-guard-direct", "suite-direct", "suite-ctest",
        *(f"floor-spool-{n}" for n in SPOOL_ROWS)}


def via(key: str) -> str:
    if key == "kez-17":
        return "sh"
    return "-" if key in BARE else "launch"


# Every run of every round, pooled per benchmark.
times: dict[str, list[float]] = {}
for path in sorted((WORK / "json").glob("*.json")):
    for result in json.loads(path.read_text())["results"]:
        times.setdefault(result["command"], []).extend(result["times"])
STATS = {
    key: {
        "median": statistics.median(values),
        "mean": statistics.fmean(values),
        "sd": statistics.stdev(values) if len(values) > 1 else 0.0,
        "min": min(values),
        "runs": len(values),
    }
    for key, values in times.items()
}

# A row that went through launch or sh carries that program's exec on top of
# what it times; the empty program bare and through the same wrapper measures
# it. Load from elsewhere only ever adds time, so the fastest runs estimate
# that fixed cost best.
OVERHEAD = {
    "-": 0.0,
    "launch": max(0.0, STATS["floor-launch"]["min"] - STATS["floor-static"]["min"]),
    "sh": max(0.0, STATS["floor-sh"]["min"] - STATS["floor-static"]["min"]),
}


def cost(key: str, stat: str = "median") -> float:
    return STATS[key][stat] - OVERHEAD[via(key)]


def ms(seconds: float) -> str:
    return f"{seconds * 1000:.2f} ms"


def verdict(ok: bool) -> str:
    return "met" if ok else "**missed**"


MEMORY = {row[0]: (int(row[1]), int(row[2])) for row in read_tsv(WORK / "memory.tsv")}


def memory_cell(key: str) -> str:
    kib, status = MEMORY[key]
    note = "" if status == 0 else f" (exit status {status})"
    return f"{kib / 1024:.2f} MiB{note}"


goals: list[str] = []
missed: list[str] = []


def ratio_goal(text: str, limit: float, key: str, base: str) -> None:
    median = cost(key) / cost(base)
    fastest = cost(key, "min") / cost(base, "min")
    ok = median <= limit
    goals.append(f"| {text} | ≤ {limit}× | {median:.2f}× | {fastest:.2f}× | {verdict(ok)} |")
    if not ok:
        missed.append(text)


ratio_goal("common path (equal version) vs the empty static program", 1.25, "kez-equal",
           "floor-static")
ratio_goal("deliver with nothing queued vs the empty static program", 1.25,
           "kez-deliver-empty", "floor-static")
ratio_goal("emission vs the durability floor", 1.3, "kez-emit", "floor-durable")
ratio_goal("emission into a spool of 100,000 rows vs one of 1 row", 1.1, "grow-spool-100000",
           "grow-spool-1")
ratio_goal("emission with a changelog of 2,000 sections vs 6", 1.1, "grow-changelog-2000",
           "grow-changelog-6")
ratio_goal("common path with 1,000 perches vs 1 perch", 2, "equal-perches-1000",
           "equal-perches-1")
for key, text in [("guard", "guard set"), ("equal", "equal version"),
                  ("equal-perches-1000", "equal version, 1,000 perches"),
                  ("first", "first install"), ("emit", "emission"),
                  ("emit-perches-1000", "emission, 1,000 perches"),
                  ("emit-changelog-2000", "emission, 2,000-section changelog"),
                  ("remind", "version-remind")]:
    kib, status = MEMORY[key]
    ok = kib <= PATH_MEMORY_LIMIT_KIB and status == 0
    goals.append(f"| peak memory, {text} | ≤ 4 MiB | {memory_cell(key)} | | {verdict(ok)} |")
    if not ok:
        missed.append(f"peak memory, {text}")
big = int(META["big_size"])
for shape, text in SHAPES.items():
    for where, key in [("payload", f"payload-{shape}"), ("changelog", f"changelog-{shape}")]:
        kib, status = MEMORY[key]
        ok = kib * 1024 <= INPUT_MEMORY_FACTOR * big and status == 0
        goals.append(f"| peak memory, 16 MiB {where}: {text} | ≤ {INPUT_MEMORY_FACTOR}× input "
                     f"({INPUT_MEMORY_FACTOR * big // MIB} MiB) | {memory_cell(key)} "
                     f"({kib * 1024 / big:.1f}×) | | {verdict(ok)} |")
        if not ok:
            missed.append(f"peak memory, 16 MiB {where} of {text}")


def strace_counts(key: str) -> dict[str, int]:
    """Calls per system call from strace -c's table."""
    counts: dict[str, int] = {}
    path = WORK / f"strace-{key}.txt"
    for line in path.read_text().splitlines() if path.exists() else []:
        fields = line.split()
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
            counts[fields[-1]] = int(fields[3])
    return counts


def dat(name: str, rows: list[tuple]) -> pathlib.Path:
    path = WORK / f"{name}.dat"
    path.write_text("".join("\t".join(str(v) for v in row) + "\n" for row in rows))
    return path


def gnuplot(script: str, **values: str) -> None:
    settings = "; ".join(f"{k}='{v}'" for k, v in values.items())
    subprocess.run(["gnuplot", "-e", settings, str(BENCH / "lib" / script)], check=True)


def draw_charts() -> None:
    CHARTS.mkdir(exist_ok=True)
    bars = [("empty static program", "floor-static"), ("empty C++ program", "floor-cxx"),
            ("durability floor", "floor-durable"),
            ("guard set", "kez-guard"), ("equal version (common)", "kez-equal"),
            ("equal, 1 MiB payload", "kez-equal-1mib"), ("version-remind", "kez-remind"),
            ("first install", "kez-first"), ("emission", "kez-emit"),
            ("emission on tmpfs", "kez-emit-memory"), ("python3 -c pass", "python"),
            ("node -e 0", "node")]
    rows = [(f'"{name}"', f"{cost(key) * 1000:.4f}") for name, key in bars if key in STATS]
    gnuplot("paths.gp", data=str(dat("paths", rows)), out=str(CHARTS / "paths.svg"))
    floor_ms = cost("floor-static") * 1000
    durable_ms = cost("floor-durable") * 1000
    for name, xlabel, series in [
        ("perches", "perches in the home",
         [("emission", "grow-perches-{}", PERCHES), ("common path", "equal-perches-{}", PERCHES)]),
        ("spool", "rows already in the spool",
         [("emission", "grow-spool-{}", SPOOL_ROWS),
          ("durability floor", "floor-spool-{}", SPOOL_ROWS)]),
        ("changelog", "sections in the changelog",
         [("emission", "grow-changelog-{}", SECTIONS)]),
    ]:
        files = []
        for title, pattern, counts in series:
            files.append(str(dat(f"{name}-{title.replace(' ', '-')}",
                                 [(n, f"{cost(pattern.format(n)) * 1000:.4f}") for n in counts])))
        gnuplot("growth.gp", out=str(CHARTS / f"{name}.svg"), xlabel=xlabel,
                files=" ".join(files), titles="|".join(t for t, _, _ in series),
                floor=f"{floor_ms:.4f}", durable=f"{durable_ms:.4f}")


def measurement_rows() -> list[str]:
    floor = cost("floor-static")
    order = ["floor-static", "floor-cxx", "floor-true", "python", "node", "floor-launch", "floor-sh",
             "floor-durable", "floor-durable-memory", "kez-guard-direct", "kez-guard",
             "kez-equal", "kez-equal-1mib", "kez-deliver-empty", "kez-remind", "kez-emit", "kez-emit-memory",
             "kez-first"]
    order += [f"equal-perches-{n}" for n in PERCHES] + [f"grow-perches-{n}" for n in PERCHES]
    order += [f"grow-spool-{n}" for n in SPOOL_ROWS] + [f"floor-spool-{n}" for n in SPOOL_ROWS]
    order += [f"grow-changelog-{n}" for n in SECTIONS]
    order += ["kez-17", "suite-direct", "suite-ctest"]
    rows = []
    for key in order:
        if key not in STATS:
            rows.append(f"| {LABELS[key]} | not measured | | | | | | |")
            continue
        s = STATS[key]
        spread = 100 * s["sd"] / s["mean"] if s["mean"] > 0 else 0
        rows.append(f"| {LABELS[key]} | {via(key)} | {ms(s['median'])} | "
                    f"{s['mean'] * 1000:.2f} ± {s['sd'] * 1000:.2f} ms ({spread:.0f}%) | "
                    f"{ms(s['min'])} | {s['runs']} | {ms(cost(key))} | {cost(key) / floor:.2f}× |")
    return rows


def strace_section() -> list[str]:
    columns = [("kez, common path", "equal"), ("kez, emission, new spool", "emit"),
               ("floor, new spool", "floor-durable"),
               ("kez, emission, spool exists", "emit-existing"),
               ("floor, spool exists", "floor-existing-DELETE"),
               ("floor, spool exists, TRUNCATE", "floor-existing-TRUNCATE"),
               ("floor, spool exists, PERSIST", "floor-existing-PERSIST")]
    counts = {key: strace_counts(key) for _, key in columns}
    calls = sorted({call for c in counts.values() for call in c})
    out = ["| System call | " + " | ".join(name for name, _ in columns) + " |",
           "| --- |" + " ---: |" * len(columns)]
    for call in calls:
        out.append(f"| {call} | " + " | ".join(str(counts[key].get(call, 0))
                                              for _, key in columns) + " |")
    return out


DEV_LOOP_LABELS = {
    "clone-ccache": "fresh clone to the first verdict, with ccache",
    "edit-ccache": "one edit to the next verdict, with ccache",
    "clone-plain": "fresh clone to the first verdict, without ccache",
    "edit-plain": "one edit to the next verdict, without ccache",
}


def dev_loop_section() -> list[str]:
    rows = read_tsv(BENCH / "dev-loop.tsv")
    if not rows:
        return ["Not measured yet: `bench/run --dev-loop` measures it and keeps the figures in",
                "`bench/dev-loop.tsv`."]
    info = {row[0]: row[1] for row in rows if len(row) == 2}
    out = [f"From `bench/run --dev-loop` on {info.get('date', '?')} at commit "
           f"{info.get('commit', '?')} (load average {info.get('load', '?')} when it ended; "
           f"{info.get('seconds', '?')} s in all). It is not redone by a plain `bench/run`.",
           "",
           "| Step | Wall clock | of which the suite ran | run-suite exit status | Goal |",
           "| --- | ---: | ---: | ---: | --- |"]
    for row in rows:
        if len(row) >= 3:
            key, seconds, status = row[:3]
            suite = f"{row[3]} s" if len(row) > 3 else "-"
            goal = ""
            if key.startswith("edit-"):
                goal = f"under 10 s: {verdict(float(seconds) < 10)}"
            out.append(f"| {DEV_LOOP_LABELS.get(key, key)} | {seconds} s | {suite} | {status} | "
                       f"{goal} |")
    return out


def floor_context() -> list[str]:
    """Two goals set against floors that no change to kez's own work can
    lower: what the language runtime alone costs to start, and what a larger
    spool costs whoever writes the row."""
    lines = []
    if "floor-cxx" in STATS:
        runtime = cost("floor-cxx") / cost("floor-static")
        lines.append(f"For scale: the empty C++ program (libstdc++'s streams set up, "
                     f"`-static-pie`, as kez) costs {runtime:.2f}× the empty C program, and the "
                     f"common path costs {cost('kez-equal') / cost('floor-cxx'):.2f}× the empty "
                     f"C++ program.")
    last = SPOOL_ROWS[-1]
    if f"floor-spool-{last}" in STATS:
        floor = cost(f"floor-spool-{last}") / cost("floor-spool-1")
        lines.append(f"The durability floor itself costs {floor:.2f}× as much with a spool of "
                     f"{last:,} rows as with one of 1 row.")
    return [" ".join(lines), ""] if lines else []


def where_the_time_goes() -> list[str]:
    """The profile of the missed goals, written by hand from perf and strace
    after a run; it names its own date, since bench/run does not redo it."""
    path = BENCH / "where-the-time-goes.md"
    if not path.exists():
        return []
    return [path.read_text().rstrip(), ""]


def main() -> None:
    draw_charts()
    mem_keys = [k for k in MEMORY]
    lines = [
        "# Benchmarks",
        "",
        f"Written by `bench/run` on {META['date']}; do not edit by hand.",
        "Every figure below comes from that one run, except the developer's loop",
        "(`bench/run --dev-loop`), whose date is given with it.",
        "",
        f"- Machine: {META['cores']} cores (nproc), {META['cpu']}, kernel {META['kernel']}",
        f"- Load average at start / end of timing: {META['load_start']} / {META['load_end']}",
        f"- Fixtures on: {META['fixtures']}",
        f"- Tools: {META['tools']}",
        f"- Duration of bench/run: {META['total_seconds']} s (building {META['build_seconds']} s, "
        f"timing {META['timing_seconds']} s in {META['rounds']} rounds)",
        f"- Wrapper costs taken off (see the end): launch {ms(OVERHEAD['launch'])}, "
        f"sh {ms(OVERHEAD['sh'])}",
        *([f"- Note: {os.environ['BENCH_NOTE']}"] if os.environ.get("BENCH_NOTE") else []),
        "",
        "## Goals",
        "",
        "Verdicts come from medians. The same figure from each row's fastest run",
        "is a check on noise: on a quiet machine the two are close.",
        "",
        "| Goal | Target | Measured (medians) | From fastest runs | Verdict |",
        "| --- | --- | ---: | ---: | --- |",
        *goals,
        "",
        *floor_context(),
        *where_the_time_goes(),
        "## Charts",
        "",
        "![Cost of each path against the empty program, the durability floor, python3 and node]"
        "(charts/paths.svg)",
        "",
        "![Cost against the number of perches](charts/perches.svg)",
        "![Cost against the rows already in the spool](charts/spool.svg)",
        "![Cost against the sections of the changelog](charts/changelog.svg)",
        "",
        "## Measurements",
        "",
        "Median, mean, σ and minimum are over all runs of all rounds, as hyperfine",
        "measured them; σ relative to the mean shows how noisy a row was. *Cost* is",
        "the median less what the wrapper in *Via* adds (see below); the last column",
        "divides it by the empty static program.",
        "",
        "| Benchmark | Via | Median | Mean ± σ | Min | Runs | Cost | × empty static |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |",
        *measurement_rows(),
        "",
        "## Durability",
        "",
        "The durability floor does only the durable writes a notice needs: the",
        "sentinel to a temporary file, fsync, rename, fsync of its folder; then one",
        "800-byte row into a new spool in one transaction, with the same journal mode",
        "and synchronous setting as kez. On tmpfs, where fsync costs nothing, both",
        "show what is left besides the disk.",
        "",
        "| | On disk | On tmpfs |",
        "| --- | ---: | ---: |",
        f"| kez, emission | {ms(cost('kez-emit'))} | "
        f"{ms(cost('kez-emit-memory')) if 'kez-emit-memory' in STATS else '-'} |",
        f"| durability floor | {ms(cost('floor-durable'))} | "
        f"{ms(cost('floor-durable-memory')) if 'floor-durable-memory' in STATS else '-'} |",
        f"| kez / floor | {cost('kez-emit') / cost('floor-durable'):.2f}× | "
        + (f"{cost('kez-emit-memory') / cost('floor-durable-memory'):.2f}× |"
           if "floor-durable-memory" in STATS else "- |"),
        "",
        "Calls counted by `strace -f -c -e trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,openat,ftruncate`",
        "on one run of each. kez leaves SQLite's journal mode at its default, DELETE;",
        "the last two columns are the floor in the modes that keep the journal file",
        "(run once beforehand, so the journal is already there).",
        "",
        *strace_section(),
        "",
        "## Static against dynamic linking",
        "",
        "The release preset links kez statically (`KEZ_STATIC_LINK=ON`); the same",
        "sources linked against shared fmt, SQLite and libstdc++ give the first column.",
        "",
        "| Path | Dynamic | Static | Static / dynamic |",
        "| --- | ---: | ---: | ---: |",
        *[f"| {name} | {ms(cost(dyn))} | {ms(cost(stat))} | {cost(stat) / cost(dyn):.2f} |"
          for name, dyn, stat in [("equal version", "dyn-equal", "kez-equal"),
                                  ("guard set", "dyn-guard", "kez-guard"),
                                  ("emission", "dyn-emit", "kez-emit")]],
        f"| peak memory, emission | {MEMORY['dyn-emit'][0]} KiB | {MEMORY['emit'][0]} KiB | "
        f"{MEMORY['emit'][0] / MEMORY['dyn-emit'][0]:.2f} |",
        "",
        "## Peak memory",
        "",
        "Maximum resident set size from `/usr/bin/time -f %M`, the median of nine runs",
        "(five for the larger fixtures, three for the 16 MiB inputs), with address",
        "space capped at 4 GiB; a non-zero exit status is shown beside the figure.",
        "",
        "| Run | Peak | KiB |",
        "| --- | ---: | ---: |",
        *[f"| {k} | {memory_cell(k)} | {MEMORY[k][0]} |" for k in mem_keys],
        "",
        "## Developer loop",
        "",
        *dev_loop_section(),
        "",
        "## How it was measured",
        "",
        (BENCH / "lib" / "method.md").read_text().rstrip(),
        "",
    ]
    if missed:
        print("bench: goals missed: " + "; ".join(missed), file=sys.stderr)
    tmp = BENCH / "RESULTS.md.tmp"
    tmp.write_text("\n".join(lines))
    tmp.replace(BENCH / "RESULTS.md")


main()
