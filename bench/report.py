#!/usr/bin/env python3
"""Turns bench/run.sh's raw measurements into one markdown table, or draws them as a chart.

usage: report.py RESULTS.tsv SERVER...
       report.py --svg OUT.svg [--title TEXT] RESULTS.tsv [SERVER...]

With --svg it prints nothing and writes an SVG chart of the medians instead (bench/chart.py):
of a run.sh file, each server's requests per second over lighttpd's per workload with the
ceiling as a mark; of a bench/scaling.sh file (a worker count in each line), requests per second
against the worker count. SERVER... picks the servers and their order [all in the file].

Each line of RESULTS.tsv: workload, server, run, then for wrk workloads requests/s, p99 in ms
and an error count; for "large" and "large4" bytes/s, VmHWM in KiB and an error count; for
"beside" requests/s, p99 in ms and an error count; for "idle" VmRSS in KiB, the server's
descriptor count and an error flag. Cells show medians over the runs.
"""

import os
import statistics
import sys

import chart

WORKLOADS = [
    ("small", "GET 1 KiB file, keep-alive"),
    ("close", "same, Connection: close"),
    ("medium", "GET 64 KiB file, keep-alive"),
    ("listing", "listing of a 200-entry directory"),
    ("many", "1 KiB file, 1000 connections"),
    ("large", "256 MiB file, one curl"),
    ("large4", "256 MiB file, four curls at once (sum)"),
    ("beside", "1 KiB file, 8 connections beside two 256 MiB downloads"),
    ("idle", "{idle} idle connections, resident"),
]
TITLES = {
    "dorvale": "Dorvale",
    "dorvale-epoll": "Dorvale, epoll",
    "dorvale-log": "Dorvale -l",
    "nginx": "nginx, 1 worker",
    "lighttpd": "lighttpd",
    "webfs": "webfs",
    "ceiling": "ceiling, io_uring",
}
# Dorvale / ceiling (how far from what its design allows) stands beside Dorvale / lighttpd.
COMPETITORS = ["nginx", "lighttpd", "ceiling", "webfs"]
# Workloads measured without -l: it changes nothing for them.
DOWNLOADS = ("large", "large4", "beside")


def readResults(path):
    results = {}
    with open(path) as lines:
        for line in lines:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 6:
                continue
            workload, server, _, first, second, errors = fields
            entry = results.setdefault((workload, server), {"first": [], "second": [], "errors": 0})
            entry["first"].append(float(first))
            entry["second"].append(float(second))
            entry["errors"] += int(float(errors))
    return results


def median(values):
    return statistics.median(values) if values else 0.0


def headline(entry):
    """The figure that ratios compare: requests/s, or bytes/s for the large file."""
    if entry is None or median(entry["first"]) <= 0:
        return None
    return median(entry["first"])


def cell(workload, entry, notes, title):
    if headline(entry) is None:
        return "n/a"
    first, second = median(entry["first"]), median(entry["second"])
    if workload in ("large", "large4"):
        text = f"{first / 1e6:,.0f} MB/s, {second / 1024:.1f} MiB peak"
    elif workload == "beside":
        text = f"p99 {second:.2f} ms, {first:,.0f} req/s"
    elif workload == "idle":
        text = f"{first / 1024:.1f} MiB ({second:,.0f} descriptors)"
    else:
        text = f"{first:,.0f} req/s, p99 {second:.2f} ms"
    if entry["errors"]:
        notes.append(f"{title}, {workload}: {entry['errors']} errors (socket errors, non-2xx "
                     "answers, or a short download / fewer connections held)")
        text += " (!)"
    return text


def ratio(numerator, denominator):
    if numerator is None or denominator is None:
        return "n/a"
    return f"{numerator / denominator:.2f} x"


# The servers of a chart in the order of its bars and lines, when the command line names none.
CHART_ORDER = ["dorvale", "dorvale-epoll", "dorvale-log", "nginx", "webfs", "ceiling", "lighttpd"]
SCALING_WORKLOADS = [
    ("small", "1 KiB keep-alive"),
    ("many", "1 KiB, 1000 connections"),
    ("close", "1 KiB, Connection: close"),
]


def readScaling(path):
    """bench/scaling.sh's lines (workload, server, workers, run, requests/s, p99, errors) as
    {(workload, server, workers): median requests/s}; its resident lines are left out."""
    runs = {}
    with open(path) as lines:
        for line in lines:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 7 or fields[0] == "resident":
                continue
            runs.setdefault((fields[0], fields[1], int(fields[2])), []).append(float(fields[4]))
    return {key: median(values) for key, values in runs.items()}


def isScaling(path):
    with open(path) as lines:
        return any(len(line.rstrip("\n").split("\t")) == 7 for line in lines)


def drawChart(path, servers, title):
    if isScaling(path):
        figures = readScaling(path)
        workloads = SCALING_WORKLOADS
    else:
        figures = {key: headline(entry) for key, entry in readResults(path).items()
                   if headline(entry) is not None}
        workloads = [(key, label) for key, label in WORKLOADS
                     if key not in ("large", "large4", "beside", "idle")]
    inFile = {key[1] for key in figures}
    if not servers:
        servers = [s for s in CHART_ORDER if s in inFile] + sorted(inFile - set(CHART_ORDER))
    figures = {key: value for key, value in figures.items() if key[1] in servers}
    if isScaling(path):
        return chart.scalingChart(figures, workloads, servers, title or "Every core")
    labels = {"small": "1 KiB keep-alive", "many": "1 KiB, 1000 conns", "medium": "64 KiB",
              "close": "Connection: close", "listing": "200-entry listing"}
    workloads = [(key, labels.get(key, label)) for key, label in workloads]
    return chart.oneCoreChart(figures, workloads, servers, title or "One core")


def takeOption(arguments, option):
    """Removes `option VALUE` from arguments and returns VALUE, or None when it is not there."""
    if option not in arguments:
        return None
    at = arguments.index(option)
    if at + 1 >= len(arguments):
        sys.exit(__doc__)
    value = arguments[at + 1]
    del arguments[at:at + 2]
    return value


def main(arguments):
    arguments = list(arguments)
    svg = takeOption(arguments, "--svg")
    title = takeOption(arguments, "--title")
    if svg is not None:
        if len(arguments) < 2:
            sys.exit(__doc__)
        picture = drawChart(arguments[1], arguments[2:], title)
        with open(svg, "w") as out:
            out.write(picture)
        return
    if len(arguments) < 3:
        sys.exit(__doc__)
    results = readResults(arguments[1])
    servers = arguments[2:]
    competitors = [name for name in COMPETITORS if name in servers]
    withDorvale = "dorvale" in servers
    withLog = withDorvale and "dorvale-log" in servers

    header = ["workload"] + [TITLES.get(name, name) for name in servers]
    if withDorvale:
        header += [f"Dorvale / {TITLES[name].split(',')[0]}" for name in competitors]
    if withLog:
        header.append("-l / without")
    print("| " + " | ".join(header) + " |")
    print("|---|" + "---:|" * (len(header) - 1))

    notes = []
    for workload, label in WORKLOADS:
        if not any(key[0] == workload for key in results):
            continue
        row = [label.format(idle=os.environ.get("BENCH_IDLE_CONNECTIONS", "10000"))]
        for name in servers:
            if name == "dorvale-log" and workload in DOWNLOADS + ("idle",):
                row.append("not run")
            else:
                row.append(cell(workload, results.get((workload, name)), notes,
                                TITLES.get(name, name)))
        dorvale = headline(results.get((workload, "dorvale")))
        if withDorvale:
            for name in competitors:
                if workload in ("idle", "beside"):
                    row.append("")
                else:
                    row.append(ratio(dorvale, headline(results.get((workload, name)))))
        if withLog:
            row.append("" if workload in DOWNLOADS + ("idle",) else
                       ratio(headline(results.get((workload, "dorvale-log"))), dorvale))
        print("| " + " | ".join(row) + " |")

    print()
    print("Cells: median requests per second and median p99 latency (wrk). Large file: curl's "
          "download speed (four curls: their bytes together over the time from the first start "
          "to the last end), and VmHWM (peak resident since start) of a fresh server process "
          "started for that workload alone (nginx: its worker). Beside: the median p99 of wrk's "
          "8 connections asking for the 1 KiB file while two curls download the 256 MiB file "
          "over and over, a fresh server too (the ratio columns leave it out: lower is "
          "better there). Idle: VmRSS of a fresh server "
          "holding the connections. n/a: the server did not start, did not serve, or ended "
          "(the progress lines above the table say which); the ceiling (bench/ceiling.c: one "
          "io_uring ring, the same open, read and close per request, minimal parsing) serves "
          "files of at most 64 KiB only, so it has no listing, large or idle figures.")
    for note in notes:
        print(f"(!) {note}")


if __name__ == "__main__":
    main(sys.argv)
