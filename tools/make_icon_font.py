#!/usr/bin/python3
"""Draws the listing pages' icon font and writes it, base64 in a WOFF 1.0 container, to
src/app/IconFont.inc, where the style sheet includes it.

Run from anywhere: /usr/bin/python3 tools/make_icon_font.py
Needs fontTools (Debian: python3-fonttools). The output is byte for byte the same on every run.
"""

import base64
import io
import pathlib
import struct

from fontTools.fontBuilder import FontBuilder
from fontTools.misc.timeTools import timestampFromString
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import newTable

UNITS_PER_EM = 512
ASCENT = 448
DESCENT = -64
FIXED_TIME = timestampFromString("Mon Jan  1 00:00:00 2024")
OUTPUT = pathlib.Path(__file__).resolve().parent.parent / "src" / "app" / "IconFont.inc"
ROW_WIDTH = 96


def signed_area(points):
    """Shoelace area of the on-curve points: negative for a clockwise contour (y up)."""
    total = 0
    for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1]):
        total += x0 * y1 - x1 * y0
    return total / 2


def polygon(pen, points, clockwise):
    """A closed contour of straight edges; TrueType fills clockwise outlines and leaves
    counter-clockwise ones inside them open."""
    assert (signed_area(points) < 0) == clockwise, points
    pen.moveTo(points[0])
    for point in points[1:]:
        pen.lineTo(point)
    pen.closePath()


def draw_document(pen):
    # An outlined page with a folded corner and three text bars.
    polygon(pen, [(96, -32), (96, 448), (304, 448), (416, 336), (416, -32)], clockwise=True)
    polygon(pen, [(136, 8), (376, 8), (376, 304), (272, 304), (272, 408), (136, 408)],
            clockwise=False)
    for bottom in (64, 144, 224):
        polygon(pen, [(176, bottom), (176, bottom + 32), (336, bottom + 32), (336, bottom)],
                clockwise=True)


def draw_folder(pen):
    # A closed folder, filled, with its tab on the upper left.
    polygon(pen, [(32, 0), (32, 400), (208, 400), (248, 352), (480, 352), (480, 0)],
            clockwise=True)


def draw_back_arrow(pen):
    # An arrow head pointing left, its shaft bending down to the lower right.
    on_curve = [(32, 288), (208, 448), (208, 352), (480, 0), (368, 0), (208, 224), (208, 128)]
    assert signed_area(on_curve) < 0
    pen.moveTo((32, 288))
    pen.lineTo((208, 448))
    pen.lineTo((208, 352))
    pen.qCurveTo((480, 352), (480, 0))
    pen.lineTo((368, 0))
    pen.qCurveTo((368, 224), (208, 224))
    pen.lineTo((208, 128))
    pen.closePath()


def glyph(draw=None):
    pen = TTGlyphPen(None)
    if draw is not None:
        draw(pen)
    return pen.glyph()


def build_font():
    order = [".notdef", "uni0000", "uni0001", "space", "uniE600", "uniE601", "uniE602"]
    glyphs = {
        ".notdef": glyph(),
        "uni0000": glyph(),
        "uni0001": glyph(),
        "space": glyph(),
        "uniE600": glyph(draw_document),
        "uniE601": glyph(draw_folder),
        "uniE602": glyph(draw_back_arrow),
    }
    advances = {".notdef": 512, "uni0000": 0, "uni0001": 0, "space": 256,
                "uniE600": 512, "uniE601": 512, "uniE602": 512}
    cmap = {0x0000: "uni0000", 0x0001: "uni0001", 0x0020: "space",
            0xE600: "uniE600", 0xE601: "uniE601", 0xE602: "uniE602"}

    builder = FontBuilder(UNITS_PER_EM, isTTF=True)
    builder.font.recalcTimestamp = False
    builder.setupGlyphOrder(order)
    builder.setupCharacterMap(cmap)
    builder.setupGlyf(glyphs)
    metrics = {}
    for name in order:
        box = glyphs[name]
        left = box.xMin if hasattr(box, "xMin") and box.numberOfContours else 0
        metrics[name] = (advances[name], left)
    builder.setupHorizontalMetrics(metrics)
    builder.setupHorizontalHeader(ascent=ASCENT, descent=DESCENT)
    builder.setupNameTable({
        "familyName": "entypo",
        "styleName": "Regular",
        "uniqueFontIdentifier": "entypo Regular 1.0",
        "fullName": "entypo Regular",
        "psName": "entypo-Regular",
        "version": "Version 1.0",
        "description": "Document, folder and back arrow icons for directory listings.",
    })
    builder.setupOS2(sTypoAscender=ASCENT, sTypoDescender=DESCENT, sTypoLineGap=0,
                     usWinAscent=ASCENT, usWinDescent=-DESCENT, achVendID="NONE",
                     fsType=0, usWeightClass=400)
    builder.setupPost(keepGlyphNames=False)
    builder.setupHead(unitsPerEm=UNITS_PER_EM, fontRevision=1.0, created=FIXED_TIME,
                      modified=FIXED_TIME)
    gasp = newTable("gasp")
    gasp.version = 1
    gasp.gaspRange = {0xFFFF: 0x000F}
    builder.font["gasp"] = gasp
    builder.setupMaxp()

    sfnt = io.BytesIO()
    builder.font.save(sfnt)
    return sfnt.getvalue()


def sfnt_tables(sfnt):
    """(tag, checksum, data) of every table of an sfnt file, in directory order."""
    (num_tables,) = struct.unpack(">H", sfnt[4:6])
    tables = []
    for i in range(num_tables):
        tag, checksum, offset, length = struct.unpack(">4sLLL", sfnt[12 + 16 * i:28 + 16 * i])
        tables.append((tag, checksum, sfnt[offset:offset + length]))
    return tables


def pad4(data):
    return data + b"\0" * (-len(data) % 4)


def woff_uncompressed(sfnt):
    """A WOFF 1.0 container holding every table uncompressed (compLength == origLength)."""
    tables = sorted(sfnt_tables(sfnt))
    header_size = 44
    directory_size = 20 * len(tables)
    total_sfnt = 12 + 16 * len(tables) + sum(len(pad4(data)) for _, _, data in tables)
    directory = b""
    body = b""
    offset = header_size + directory_size
    for tag, checksum, data in tables:
        directory += struct.pack(">4sLLLL", tag, offset + len(body), len(data), len(data),
                                 checksum)
        body += pad4(data)
    length = header_size + directory_size + len(body)
    header = struct.pack(">4sLLHHLHHLLLLL", b"wOFF", 0x00010000, length, len(tables), 0,
                         total_sfnt, 1, 0, 0, 0, 0, 0, 0)
    return header + directory + body


def main():
    sfnt = build_font()
    woff = woff_uncompressed(sfnt)
    text = base64.b64encode(woff).decode("ascii")
    rows = [text[i:i + ROW_WIDTH] for i in range(0, len(text), ROW_WIDTH)]
    lines = ["// Generated by tools/make_icon_font.py; run /usr/bin/python3 "
             "tools/make_icon_font.py to regenerate. WOFF %d bytes (%d unpacked), "
             "base64 %d bytes." % (len(woff), len(sfnt), len(text))]
    lines += ['"%s"' % row for row in rows]
    OUTPUT.write_text("\n".join(lines) + "\n")
    print("wrote %s: %d base64 bytes" % (OUTPUT, len(text)))


if __name__ == "__main__":
    main()
