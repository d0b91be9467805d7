#!/usr/bin/python3
"""Checks that the open-source notices name every library the built program links.

    notices_linked.py PATH/TO/talvick PATH/TO/THIRD_PARTY_NOTICES.txt

Each shared library the program needs (its NEEDED entries) must belong to an entry of the
notices file's software list; a library that is linked but not listed, or not known to this
table, fails the check, so whoever links a new library adds its notice (and its row here).
"""

import re
import subprocess
import sys

# The start of a library's file name, and the title its notice entry begins with.
OWNERS = [
    ("libssl.", "OpenSSL"), ("libcrypto.", "OpenSSL"),
    ("libsqlite3.", "SQLite"),
    ("libcurl.", "libcurl"),
    ("libfmt.", "{fmt}"),
    ("libbrotli", "Brotli"),
    ("libre2.", "RE2"),
    ("libicu", "ICU"),
    ("libdate-tz.", "date (Howard Hinnant)"),
    ("libglib-2.0.", "GLib and GIO"), ("libgio-2.0.", "GLib and GIO"),
    ("libgobject-2.0.", "GLib and GIO"),
    ("libgtk-3.", "GTK"), ("libgdk-3.", "GTK"),
    ("libgdk_pixbuf-2.0.", "GdkPixbuf"),
    ("libwebkit2gtk-4.1.", "WebKitGTK"), ("libjavascriptcoregtk-4.1.", "WebKitGTK"),
    ("libflite", "Flite"),
    ("libayatana-appindicator3.", "libayatana-appindicator3"),
    ("libnotify.", "libnotify"),
    ("libsecret-1.", "libsecret"),
    ("libX11.", "libX11"),
    ("libsodium.", "libsodium"),
    ("libsoup-3.0.", "libsoup"),
    ("libgmime-3.0.", "GMime"),
    ("libgumbo.", "Gumbo"),
    ("libmaxminddb.", "libmaxminddb"),
    ("libpugixml.", "pugixml"),
    ("libyaml-cpp.", "yaml-cpp"),
    ("libc.", "GNU C Library"), ("libm.", "GNU C Library"),
    ("libstdc++.", "GCC 12 runtime libraries"), ("libgcc_s.", "GCC 12 runtime libraries"),
]


def needed(binary):
    out = subprocess.run(["readelf", "-d", binary], check=True, capture_output=True,
                         text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def software_titles(notices):
    lines = notices.replace("\r\n", "\n").split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith("SOFTWARE ("))
    end = lines.index("LICENCE TEXTS AND NOTICES")
    return [line[2:] for line in lines[start + 1:end] if re.match(r"^  \S", line)]


def main():
    binary, notices_path = sys.argv[1], sys.argv[2]
    with open(notices_path, encoding="utf-8") as f:
        titles = software_titles(f.read())
    problems = []
    libraries = needed(binary)
    if not libraries:
        problems.append(f"{binary} names no shared libraries")
    for library in libraries:
        owner = next((title for prefix, title in OWNERS if library.startswith(prefix)), None)
        if owner is None:
            problems.append(f"{library} is linked but has no notice (add it to the file and here)")
        elif not any(t.startswith(owner) for t in titles):
            problems.append(f"{library} is linked but “{owner}” is not in the notices")
    for p in problems:
        print(p)
    print(f"{len(libraries)} linked libraries, {len(problems)} without a notice")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
