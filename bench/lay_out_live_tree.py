#!/usr/bin/env python3
"""Lays out the live artifact tree of a data home as a pull would leave it, so
that `vesk` finds every artifact present without any download.

Usage: lay_out_live_tree.py MANIFEST DATA_HOME PLATFORM [ID=PATH ...]
Each ID=PATH links that artifact's main entry to PATH; every other artifact
gets a small stand-in (a script that exits at once for executables).
"""
import json
import os
import sys


def main():
    manifest, data_home, platform = sys.argv[1:4]
    sources = dict(arg.split("=", 1) for arg in sys.argv[4:])
    tree = os.path.join(data_home, "vesk", "live")
    with open(manifest) as handle:
        rows = json.load(handle)["artifacts"]
    for row in rows:
        if row.get("platform") not in ("all", platform):
            continue
        entry = os.path.join(tree, row["id"], row["sha256"][:6], row["entry"])
        os.makedirs(os.path.dirname(entry), exist_ok=True)
        if os.path.lexists(entry):
            os.remove(entry)
        if row["id"] in sources:
            os.symlink(os.path.abspath(sources[row["id"]]), entry)
        elif row.get("executable"):
            with open(entry, "w") as handle:
                handle.write("#!/bin/sh\nexit 0\n")
            os.chmod(entry, 0o700)
        else:
            with open(entry, "w") as handle:
                handle.write("stand-in\n")


if __name__ == "__main__":
    main()
