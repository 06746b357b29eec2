#!/usr/bin/env python3
"""Writes src/app/MimeTypes.inc, the built-in rows of the MIME table.

The keys, and the types that are not simply Debian's, come from tools/mime-keys.txt; every
other type is looked up in /etc/mime.types (Debian's package media-types) and lower-cased.

Run from anywhere:  python3 tools/gen_mime_types.py
Check only:         python3 tools/gen_mime_types.py --check
"""

import argparse
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
KEY_LIST = ROOT / "tools" / "mime-keys.txt"
OUTPUT = ROOT / "src" / "app" / "MimeTypes.inc"
ROW_COUNT = 1863

# Keys that are not made of lower-case letters and digits alone.
ODD_KEYS = {
    "c++", "disposition-notification", "fe_launch", "h++", "json-patch", "mc$", "model-inter",
    "n-gage", "rdf-crypt", "sfd-hdstx", "study-inter", "vbox-extpack", "x-png", "x_b", "x_t",
    "xmt_bin", "xmt_txt", "~",
}

# The one type that keeps an upper-case letter.
MIXED_CASE_TYPES = {"b": "chemical/x-molconn-Z"}

# Rows that pages, tests and clients rely on byte for byte; the key list must agree with them.
PINNED = {
    "html": "text/html", "css": "text/css", "js": "application/javascript",
    "mjs": "application/javascript", "json": "application/json",
    "jsonld": "application/ld+json", "xml": "text/xml", "xhtml": "application/xhtml+xml",
    "rss": "application/rss+xml", "atom": "application/atom+xml", "txt": "text/plain",
    "text": "text/plain", "log": "text/plain", "conf": "text/plain", "md": "text/markdown",
    "markdown": "text/markdown", "csv": "text/csv", "ics": "text/calendar", "vtt": "text/vtt",
    "png": "image/png", "jpg": "image/jpeg", "jpeg": "image/jpeg", "gif": "image/gif",
    "svg": "image/svg+xml", "svgz": "image/svg+xml", "ico": "image/x-icon",
    "webp": "image/webp", "bmp": "image/bmp", "tif": "image/tiff", "tiff": "image/tiff",
    "apng": "image/apng", "pdf": "application/pdf", "zip": "application/zip",
    "gz": "application/gzip", "tgz": "application/gzip", "tar": "application/x-tar",
    "7z": "application/x-7z-compressed", "rar": "application/x-rar-compressed",
    "bz2": "application/x-bzip2", "xz": "application/x-xz", "epub": "application/epub+zip",
    "mp4": "video/mp4", "webm": "video/webm", "ogg": "audio/ogg", "mp3": "audio/mp3",
    "wav": "audio/wave", "flac": "audio/x-flac", "mpeg": "video/mpeg", "mpg": "video/mpeg",
    "avi": "video/x-msvideo", "mov": "video/quicktime", "mkv": "video/x-matroska",
    "ts": "video/mp2t", "wasm": "application/wasm", "woff": "font/woff", "woff2": "font/woff2",
    "ttf": "font/ttf", "otf": "font/otf", "eot": "application/vnd.ms-fontobject",
    "exe": "application/x-msdos-program", "dll": "application/x-msdos-program",
    "bat": "application/x-msdos-program", "msi": "application/x-msi",
    "bin": "application/octet-stream", "iso": "application/x-iso9660-image",
    "zoo": "application/octet-stream", "doc": "application/msword",
    "docx": "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "xls": "application/vnd.ms-excel",
    "xlsx": "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "ppt": "application/vnd.ms-powerpoint",
    "pptx": "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "rtf": "text/rtf", "odt": "application/vnd.oasis.opendocument.text",
    "sh": "application/x-sh", "py": "text/x-script.phyton",
    "pyc": "application/x-python-code", "c": "text/x-csrc", "h": "text/x-chdr",
    "cpp": "text/x-c++src", "map": "application/x-navimap",
    "rs": "application/rls-services+xml", "webmanifest": "application/manifest+json",
    "manifest": "text/cache-manifest", "b": "chemical/x-molconn-Z", "~": "application/x-trash",
}

TYPE_PATTERN = re.compile(r"^[a-z0-9.+_-]+/[a-zA-Z0-9.+_$-]+$")


def fail(message):
    sys.exit(f"gen_mime_types.py: {message}")


def read_debian_types(path):
    """Extension -> set of types, as /etc/mime.types lists them."""
    types = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        fields = line.split("#", 1)[0].split()
        for ext in fields[1:]:
            types.setdefault(ext, set()).add(fields[0])
    return types


def read_key_list(path):
    """(key, type or None) pairs in the order of the list."""
    rows = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        if len(fields) > 2:
            fail(f"{path.name}:{number}: more than a key and a type")
        rows.append((fields[0], fields[1] if len(fields) == 2 else None, number))
    return rows


def resolve(key_rows, debian):
    rows = []
    seen = set()
    for key, given, number in key_rows:
        where = f"{KEY_LIST.name}:{number}"
        if key in seen:
            fail(f"{where}: key {key} occurs twice")
        seen.add(key)
        if key == "htm":
            fail(f"{where}: htm is registered at start-up, not built in")
        if not re.fullmatch(r"[a-z0-9]+", key) and key not in ODD_KEYS:
            fail(f"{where}: key {key!r} is not lower-case letters and digits")
        if given is None:
            found = debian.get(key, set())
            if len(found) != 1:
                fail(f"{where}: /etc/mime.types has {len(found)} types for {key}; write one")
            given = next(iter(found)).lower()
        if given != given.lower() and MIXED_CASE_TYPES.get(key) != given:
            fail(f"{where}: type {given!r} is not lower case")
        if not TYPE_PATTERN.match(given):
            fail(f"{where}: {given!r} does not look like a media type")
        if key in PINNED and PINNED[key] != given:
            fail(f"{where}: {key} must be {PINNED[key]!r}, not {given!r}")
        rows.append((key, given))
    missing = sorted(set(PINNED) - seen)
    if missing:
        fail(f"pinned keys missing from the key list: {', '.join(missing)}")
    if len(rows) != ROW_COUNT:
        fail(f"{len(rows)} rows, not {ROW_COUNT}")
    return rows


def render(rows):
    lines = ["// Generated by tools/gen_mime_types.py from tools/mime-keys.txt and /etc/mime.types;"
             " rerun: python3 tools/gen_mime_types.py"]
    lines += [f'{{"{key}", "{mimetype}"}},' for key, mimetype in rows]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mime-types", type=pathlib.Path, default=pathlib.Path("/etc/mime.types"))
    parser.add_argument("--check", action="store_true",
                        help="only compare with the committed file; exit 1 when it differs")
    args = parser.parse_args()
    if not args.mime_types.exists():
        fail(f"{args.mime_types} is missing (Debian: apt-get install media-types)")
    text = render(resolve(read_key_list(KEY_LIST), read_debian_types(args.mime_types)))
    if args.check:
        if OUTPUT.read_text(encoding="utf-8") != text:
            fail(f"{OUTPUT.relative_to(ROOT)} is out of date; run tools/gen_mime_types.py")
        return
    OUTPUT.write_text(text, encoding="utf-8")
    print(f"wrote {OUTPUT.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
