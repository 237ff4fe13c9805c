#!/usr/bin/env python3
"""Checks that the App's subsystems reach each other only through their
public headers.

A file of src/app/<a>/ may include the headers of its own folder, any header
at the top of src/app/, and of another subsystem folder src/app/<b>/ only the
headers PUBLIC lists for <b>. Files at the top of src/app/ may include
anything. A subsystem folder missing from the table, or a public header that
does not exist, fails the check too.

    tools/check_app_layers.py [SRC_DIR]
"""
import os
import re
import sys

# subsystem folder of src/app: the headers other subsystems may include.
PUBLIC = {
    "account": ["app_account.h"],
    "contribution": [],
    "direct": ["direct_network.h", "room_peer_session.h"],
    "folder": [],
    "offline": [],
    "online": [],
    "plugins": [],
    "relay": ["relay_modes.h"],
    "reports": ["client_reports.h"],
    "signalling": ["file_req_line.h", "room_records.h", "room_signalling.h", "signal_conn.h",
                   "signal_services.h"],
    "transfer": ["transfer_services.h", "transfer_signalling.h"],
    "update": [],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".c")


def target_of(src, path, name):
    """The included file as a path relative to src/, or None when it is not
    one of the project's files (a system or generated header)."""
    beside = os.path.normpath(os.path.join(os.path.dirname(path), name))
    if os.path.exists(beside):
        return os.path.relpath(beside, src)
    rooted = os.path.normpath(os.path.join(src, name))
    if os.path.exists(rooted):
        return os.path.relpath(rooted, src)
    return None


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    src = os.path.normpath(src)
    app = os.path.join(src, "app")
    problems = []
    for sub, headers in sorted(PUBLIC.items()):
        for h in headers:
            if not os.path.isfile(os.path.join(app, sub, h)):
                problems.append(f"table: src/app/{sub}/{h} does not exist")
    for d, dirs, files in os.walk(app):
        dirs.sort()
        rel_dir = os.path.relpath(d, app).split(os.sep)
        if rel_dir == ["."]:
            for sub in dirs:
                if sub not in PUBLIC:
                    problems.append(f"src/app/{sub}: subsystem folder is not in tools/check_app_layers.py")
            continue  # the App's own files include anything
        me = rel_dir[0]
        if me not in PUBLIC:
            continue
        for f in sorted(files):
            if not f.endswith(SOURCES):
                continue
            path = os.path.join(d, f)
            with open(path, encoding="utf-8", errors="replace") as fh:
                for n, line in enumerate(fh, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = target_of(src, path, m.group(1))
                    if target is None:
                        continue
                    parts = target.split(os.sep)
                    if parts[0] != "app" or len(parts) < 3:
                        continue  # a library below the App, or a header at the top of src/app
                    them = parts[1]
                    if them == me:
                        continue
                    header = "/".join(parts[2:])
                    if header in PUBLIC.get(them, []):
                        continue
                    problems.append(f"{os.path.relpath(path, os.path.dirname(src))}:{n}: includes {m.group(1)}, "
                                    f"which is not a public header of {them} ({me} -> {them})")
    if not problems:
        print("app subsystem includes: ok")
        return 0
    print("\n".join(problems))
    print(f"{len(problems)} problem(s): a subsystem reaches another through its public headers only; "
          "the table PUBLIC in tools/check_app_layers.py lists them")
    return 1

if __name__ == "__main__":
    sys.exit(main())
