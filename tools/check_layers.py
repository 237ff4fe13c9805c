#!/usr/bin/env python3
"""Checks that no package under src/ includes a header of a package above it.

Each package (a folder of src/, or of src/core/) names the packages it builds
on; it may include its own headers and those of every package it reaches
through that table. Any other project include fails the check, as does a
package missing from the table.

    tools/check_layers.py [SRC_DIR]
"""
import os
import re
import sys

# package: the packages directly below it that it uses.
USES = {
    "base": [],
    "platform": ["base"],
    "config": ["base"],
    "common": ["base"],
    "telemetry": ["platform", "config"],
    "startupui": ["platform"],
    "shell": ["platform"],
    "core/webrtc": ["base"],
    "core/punch": ["common", "core/webrtc"],
    "core/tunnel": ["common"],
    "core/mesh": ["base"],
    "core/installroot": ["platform"],
    "core/resume": ["base"],
    "core/receive": ["base"],
    "core/mysql": ["base"],
    "core/signal": ["common", "config"],
    "core/p2p": ["common", "core/webrtc", "core/punch"],
    "core/netinfo": ["platform", "config", "common", "core/p2p"],
    "core/pgrelay": ["core/receive"],
    "core/relay": ["config", "common", "core/receive", "core/pgrelay", "core/tunnel", "core/netinfo"],
    "core/directchunk": ["core/p2p", "core/resume", "core/receive"],
    "core/pluginwire": ["common", "core/p2p"],
    "core/plugins": ["common", "platform", "core/pluginwire", "core/mesh"],
    "core/relayservice": ["platform", "config"],
    "core/updater": ["config", "core/installroot"],
    "folder/store": ["platform", "auth"],
    "folder/sync": ["folder/store", "common", "core/pgrelay"],
    "transfer": ["common", "core/relay"],
    "reports": ["transfer"],
    "online": ["transfer", "core/signal", "core/pgrelay", "core/relay", "core/directchunk", "core/netinfo",
               "core/mysql"],
    "offline": ["platform", "config", "core/receive", "core/mysql"],
    "auth": ["platform", "config"],
    "app": ["online", "reports", "telemetry", "shell", "core/installroot", "core/signal", "core/punch",
            "core/directchunk", "core/relay", "core/pgrelay", "core/netinfo", "core/plugins",
            "core/relayservice", "auth", "core/updater", "offline", "folder/store", "folder/sync"],
}

# Folders built into another folder's library, checked as that package: the
# network assessment's UDP check is the start-up probe's, and the probe dials
# through the UDP connection of netinfo.
SAME_LIBRARY = {"core/startup": "core/netinfo"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def package_of(parts):
    """The package of a path relative to src/ (a list of its parts)."""
    if parts[0] == "core" and len(parts) >= 3:
        pkg = "core/" + parts[1]
        return SAME_LIBRARY.get(pkg, pkg)
    if parts[0] == "folder" and len(parts) >= 3:
        return "folder/" + parts[1]
    return parts[0]


def reach(pkg, memo={}):
    if pkg not in memo:
        seen = {pkg}
        for below in USES.get(pkg, []):
            seen |= reach(below)
        memo[pkg] = seen
    return memo[pkg]


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    src = os.path.normpath(src)
    problems = []
    for below, ups in USES.items():
        for up in ups:
            if up not in USES:
                problems.append(f"table: {below} uses {up}, which is not in the table")
            elif below in reach(up) and below != up:
                problems.append(f"table: {below} and {up} use each other")
    packages = {p: True for p in USES}
    for d, dirs, files in os.walk(src):
        dirs.sort()
        for f in sorted(files):
            if not f.endswith((".h", ".hpp", ".cpp", ".cc", ".c")):
                continue
            path = os.path.join(d, f)
            rel = os.path.relpath(path, src).split(os.sep)
            if len(rel) < 2:
                continue
            me = package_of(rel)
            if me not in packages:
                problems.append(f"{os.path.join('src', *rel)}: package {me} is not in tools/check_layers.py")
                packages[me] = False
                continue
            allowed = reach(me)
            with open(path, encoding="utf-8", errors="replace") as fh:
                for n, line in enumerate(fh, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1).split("/")
                    if len(target) < 2 or not os.path.exists(os.path.join(src, *target)):
                        continue  # a header beside the file, or a generated or system one
                    them = package_of(target)
                    if them in allowed:
                        continue
                    if them in USES and me in reach(them):
                        why = "a package above it"
                    else:
                        why = "a package it does not build on"
                    problems.append(f"{os.path.join('src', *rel)}:{n}: includes {m.group(1)}, {why} ({me} -> {them})")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the layer order; a new package goes into USES "
              "in tools/check_layers.py with the packages below it that it uses")
        return 1
    print("include layers: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
