#!/usr/bin/env python3
"""Sets keys of a profile file (the engine's INI-style configuration) in
place: a key that is there is replaced, one that is not is added at the end
of its section, and a missing section is added at the end of the file.
Comments and the order of everything else stay as they are.

    scripts/profile_keys.py FILE SECTION.KEY=VALUE...

Also imported (set_keys) by the benchmarks."""

import re
import sys


def set_keys(path, keys):
    """keys: {(section, key): value}."""
    lines = open(path).read().splitlines()
    todo = dict(keys)
    out, sec = [], ""

    def flush(s):
        for (a, k), v in list(todo.items()):
            if a == s:
                out.append(f"{k} = {v}")
                del todo[(a, k)]

    for line in lines:
        m = re.match(r"^\s*\[([^\]]+)\]", line)
        if m:
            flush(sec)
            sec = m.group(1).strip()
            out.append(line)
            continue
        m = re.match(r"^\s*([^=#;\s]+)\s*=", line)
        if m and (sec, m.group(1)) in todo:
            out.append(f"{m.group(1)} = {todo.pop((sec, m.group(1)))}")
            continue
        out.append(line)
    flush(sec)
    for s in sorted({a for a, _ in todo}):
        out.append(f"[{s}]")
        flush(s)
    open(path, "w").write("\n".join(out) + "\n")


def main(argv):
    if len(argv) < 2 or any("=" not in p or "." not in p.split("=", 1)[0] for p in argv[1:]):
        print("usage: profile_keys.py FILE SECTION.KEY=VALUE...", file=sys.stderr)
        return 2
    keys = {}
    for p in argv[1:]:
        k, v = p.split("=", 1)
        sec, key = k.split(".", 1)
        keys[(sec, key)] = v
    set_keys(argv[0], keys)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
