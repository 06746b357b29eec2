"""SVG charts of bench/run.sh's and bench/scaling.sh's medians, written by hand (no plotting
library), for report.py --svg.

oneCoreChart: for each workload, a bar per server of its requests per second over lighttpd's;
lighttpd is the line at 1.0 and the ceiling a dashed mark across its workload's bars. A bar past
the top of the scale is cut, with its figure written on it.

scalingChart: a panel per workload, requests per second against the worker count for each server,
Dorvale's one worker times N dashed beside its own line, and Dorvale / lighttpd under each count.
"""

import math
from xml.sax.saxutils import escape

COLOURS = {
    "dorvale": "#1f6fb4",
    "dorvale-epoll": "#7fb3e0",
    "dorvale-log": "#2c9c8c",
    "nginx": "#4f9d3a",
    "lighttpd": "#d9822b",
    "webfs": "#9a6fb0",
    "ceiling": "#c0392b",
}
FALLBACK_COLOURS = ["#8c564b", "#e377c2", "#7f7f7f", "#bcbd22"]
NAMES = {
    "dorvale": "Dorvale",
    "dorvale-epoll": "Dorvale, epoll",
    "dorvale-log": "Dorvale -l",
    "nginx": "nginx",
    "lighttpd": "lighttpd",
    "webfs": "webfs",
    "ceiling": "ceiling",
}
FONT = 'font-family="DejaVu Sans, Helvetica, Arial, sans-serif"'
# The bars' scale stops here: a listing several times lighttpd's would flatten every other bar.
MOST_RATIO = 2.0


def colour(server, servers):
    if server in COLOURS:
        return COLOURS[server]
    return FALLBACK_COLOURS[servers.index(server) % len(FALLBACK_COLOURS)]


def name(server):
    return NAMES.get(server, server)


def text(x, y, content, size=12, anchor="middle", fill="#222", weight="normal"):
    return (f'<text x="{x:.1f}" y="{y:.1f}" {FONT} font-size="{size}" text-anchor="{anchor}" '
            f'fill="{fill}" font-weight="{weight}">{escape(content)}</text>')


def line(x1, y1, x2, y2, stroke="#222", width=1.0, dash=None):
    dashing = f' stroke-dasharray="{dash}"' if dash else ""
    return (f'<line x1="{x1:.1f}" y1="{y1:.1f}" x2="{x2:.1f}" y2="{y2:.1f}" stroke="{stroke}" '
            f'stroke-width="{width}"{dashing}/>')


def rect(x, y, width, height, fill):
    return f'<rect x="{x:.1f}" y="{y:.1f}" width="{width:.1f}" height="{height:.1f}" fill="{fill}"/>'


def document(width, height, parts):
    return "\n".join(
        [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
         f'viewBox="0 0 {width} {height}">',
         rect(0, 0, width, height, "#ffffff")] + parts + ["</svg>", ""])


def niceStep(most, steps):
    """A step of 1, 2 or 5 times a power of ten that cuts 0..most into about `steps` parts."""
    raw = most / steps
    power = 10 ** math.floor(math.log10(raw))
    for factor in (1, 2, 5, 10):
        if raw <= factor * power:
            return factor * power
    return 10 * power


def legend(entries, x, y):
    """entries: (label, kind, colour) with kind "bar", "line" or "dash"; laid out in a row."""
    parts = []
    for label, kind, fill in entries:
        if kind == "bar":
            parts.append(rect(x, y - 10, 14, 12, fill))
        else:
            parts.append(line(x, y - 4, x + 18, y - 4, fill, 2.5 if kind == "line" else 2,
                              "5,3" if kind == "dash" else None))
        parts.append(text(x + 22, y, label, 12, "start"))
        x += 30 + 7 * len(label)
    return parts


def oneCoreChart(figures, workloads, servers, title):
    """figures: {(workload, server): requests per second}; workloads: (key, label) in order;
    servers: in the order of the bars. Returns the SVG text."""
    shown = [(key, label) for key, label in workloads
             if figures.get((key, "lighttpd")) and any(k[0] == key for k in figures)]
    bars = [s for s in servers if s not in ("lighttpd", "ceiling")]
    ratios = {(key, server): figures[(key, server)] / figures[(key, "lighttpd")]
              for key, _ in shown for server in servers if figures.get((key, server))}
    ceilingMark = "ceiling" in servers
    top = max([1.25] + [r for r in ratios.values() if r <= MOST_RATIO])
    top = min(MOST_RATIO, math.ceil(top / 0.25) * 0.25 + 0.25)

    left, right, above, below = 60, 20, 56, 86
    barWidth = 28
    barsWidth = barWidth * len(bars) + 6 * (len(bars) - 1)
    # Bars to the left of their group, room on the right for the ceiling's figure.
    group = barsWidth + 70
    width = left + right + group * max(1, len(shown))
    height = 420
    plotHeight = height - above - below
    bottom = above + plotHeight

    def yOf(ratio):
        return bottom - plotHeight * min(ratio, top) / top

    parts = [text(left, 24, title, 15, "start", weight="bold"),
             text(left, 42, "requests per second over lighttpd's, one core each (lighttpd = 1.0)",
                  12, "start", "#555")]
    step = 0.25 if top <= 1.5 else 0.5
    tick = 0.0
    while tick <= top + 1e-9:
        y = yOf(tick)
        parts.append(line(left, y, width - right, y, "#e4e4e4"))
        parts.append(text(left - 8, y + 4, f"{tick:.2f}", 11, "end", "#555"))
        tick += step
    parts.append(line(left, above, left, bottom, "#888"))

    for index, (key, label) in enumerate(shown):
        x0 = left + group * index
        start = x0 + 16
        for position, server in enumerate(bars):
            x = start + position * (barWidth + 6)
            ratio = ratios.get((key, server))
            if ratio is None:
                parts.append(text(x + barWidth / 2, bottom - 6, "n/a", 10, fill="#888"))
                continue
            y = yOf(ratio)
            parts.append(rect(x, y, barWidth, bottom - y, colour(server, servers)))
            if ratio > top:
                # The cut: two white strokes across the bar's top, its figure inside.
                for shift in (10, 16):
                    parts.append(line(x - 2, y + shift + 4, x + barWidth + 2, y + shift - 2,
                                      "#ffffff", 2.5))
                parts.append(text(x + barWidth / 2, y + 34, f"{ratio:.2f}", 10, fill="#ffffff",
                                  weight="bold"))
            else:
                parts.append(text(x + barWidth / 2, y - 4, f"{ratio:.2f}", 10))
        ceiling = ratios.get((key, "ceiling"))
        if ceilingMark and ceiling is not None:
            y = yOf(ceiling)
            parts.append(line(x0 + 8, y, x0 + group - 8, y, COLOURS["ceiling"], 2, "6,3"))
            parts.append(text(x0 + group - 8, y - 16, "ceiling", 10, "end", COLOURS["ceiling"]))
            parts.append(text(x0 + group - 8, y - 4, f"{ceiling:.2f}", 10, "end",
                              COLOURS["ceiling"]))
        centre = start + barsWidth / 2
        parts.append(text(centre, bottom + 18, label, 12))
        lighttpd = figures[(key, "lighttpd")]
        parts.append(text(centre, bottom + 33, f"lighttpd {lighttpd:,.0f}/s", 10, fill="#777"))
    parts.append(line(left, yOf(1.0), width - right, yOf(1.0), COLOURS["lighttpd"], 2.5))

    entries = [(name(s), "bar", colour(s, servers)) for s in bars]
    if ceilingMark:
        entries.append(("ceiling (file work only)", "dash", COLOURS["ceiling"]))
    entries.append(("lighttpd = 1.0", "line", COLOURS["lighttpd"]))
    parts += legend(entries, left, height - 20)
    return document(width, height, parts)


def scalingChart(figures, workloads, servers, title):
    """figures: {(workload, server, workers): requests per second}; workloads: (key, label) in
    order. Returns the SVG text."""
    shown = [(key, label) for key, label in workloads if any(k[0] == key for k in figures)]
    counts = sorted({k[2] for k in figures})
    panel, gap, left, above, below = 290, 50, 66, 80, 130
    width = left + (panel + gap) * max(1, len(shown))
    height = 440
    plotHeight = height - above - below
    bottom = above + plotHeight
    parts = [text(left, 24, title, 15, "start", weight="bold"),
             text(left, 42, "requests per second with N workers on N cores (1 000s)", 12,
                  "start", "#555")]

    for index, (key, label) in enumerate(shown):
        x0 = left + (panel + gap) * index
        one = figures.get((key, "dorvale", 1))
        ideal = {count: one * count for count in counts} if one else {}
        values = [v for k, v in figures.items() if k[0] == key] + list(ideal.values())
        step = niceStep(max(values), 5)
        top = math.ceil(max(values) / step) * step

        # Linear in the count, so that N times one worker is a straight line.
        def xOf(count):
            if len(counts) == 1:
                return x0 + panel / 2
            return x0 + 20 + (panel - 40) * (count - counts[0]) / (counts[-1] - counts[0])

        def yOf(value):
            return bottom - plotHeight * value / top

        tick = 0.0
        while tick <= top + 1e-9:
            parts.append(line(x0, yOf(tick), x0 + panel, yOf(tick), "#e4e4e4"))
            parts.append(text(x0 - 6, yOf(tick) + 4, f"{tick / 1000:,.0f}", 11, "end", "#555"))
            tick += step
        parts.append(line(x0, above, x0, bottom, "#888"))
        parts.append(text(x0 + panel / 2, above - 8, label, 13, weight="bold"))
        for count in counts:
            parts.append(text(xOf(count), bottom + 16, str(count), 11, fill="#555"))

        if ideal:
            points = " ".join(f"{xOf(c):.1f},{yOf(v):.1f}" for c, v in ideal.items())
            parts.append(f'<polyline points="{points}" fill="none" stroke="{COLOURS["dorvale"]}" '
                         f'stroke-width="1.5" stroke-dasharray="5,4" opacity="0.7"/>')
        for server in servers:
            series = [(c, figures[(key, server, c)]) for c in counts if (key, server, c) in figures]
            if not series:
                continue
            stroke = colour(server, servers)
            points = " ".join(f"{xOf(c):.1f},{yOf(v):.1f}" for c, v in series)
            parts.append(f'<polyline points="{points}" fill="none" stroke="{stroke}" '
                         f'stroke-width="2.5"/>')
            for c, v in series:
                parts.append(f'<circle cx="{xOf(c):.1f}" cy="{yOf(v):.1f}" r="3.5" '
                             f'fill="{stroke}"/>')

        # The figures the lines stand for, under the panel.
        rows = []
        if one:
            rows.append(("Dorvale / 1 worker", [figures.get((key, "dorvale", c), 0) / one
                                                for c in counts]))
        for other in servers:
            if other == "dorvale":
                continue
            rows.append((f"Dorvale / {name(other)}",
                         [figures.get((key, "dorvale", c), 0) / figures[(key, other, c)]
                          if figures.get((key, other, c)) else 0 for c in counts]))
        parts.append(text(x0 - 40, bottom + 48, "workers", 10, "start", "#555"))
        for column, count in enumerate(counts):
            parts.append(text(x0 + 110 + 50 * column, bottom + 48, str(count), 10, "end", "#555"))
        for row, (caption, ratios) in enumerate(rows):
            y = bottom + 63 + 14 * row
            parts.append(text(x0 - 40, y, caption, 10, "start", "#555"))
            for column, ratio in enumerate(ratios):
                parts.append(text(x0 + 110 + 50 * column, y, f"{ratio:.2f}" if ratio else "n/a",
                                  10, "end"))

    entries = [(name(s), "line", colour(s, servers)) for s in servers]
    if "dorvale" in servers:
        entries.append(("Dorvale: 1 worker x N", "dash", COLOURS["dorvale"]))
    parts += legend(entries, left, height - 12)
    return document(width, height, parts)
