#!/usr/bin/env python3
"""Turns bench/run.sh's raw measurements into one markdown table.

usage: report.py RESULTS.tsv SERVER...

Each line of RESULTS.tsv: workload, server, run, then for wrk workloads requests/s, p99 in ms
and an error count; for "large" and "large4" bytes/s, VmHWM in KiB and an error count; for
"beside" requests/s, p99 in ms and an error count; for "idle" VmRSS in KiB, the server's
descriptor count and an error flag. Cells show medians over the runs.
"""

import os
import statistics
import sys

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


def main(arguments):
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
