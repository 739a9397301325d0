#!/usr/bin/env python3
"""memory_breakdown.py PID

Where a process's resident memory is, from /proc/PID/smaps: each mapped
file (the binary, each shared library), the main heap, thread stacks, and
other anonymous memory (the heaps of other threads' arenas and blocks
mapped on their own), in KiB, largest first; then the totals of
file-backed and anonymous pages and how much of it other processes share.
"""
import collections
import re
import sys

HEADER = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$")
STACK_SIZE = 8 << 20  # glibc's default for new threads (ulimit -s)


def main(pid):
    rss = collections.Counter()
    totals = collections.Counter()
    where = None
    for line in open(f"/proc/{pid}/smaps"):
        m = HEADER.match(line)
        if m:
            size = int(m.group(2), 16) - int(m.group(1), 16)
            name = m.group(4).strip()
            if name.startswith("/"):
                where = "file " + name.rsplit("/", 1)[-1]
            elif name:
                where = name
            elif size == STACK_SIZE and m.group(3) == "rw-p":
                where = "thread stacks"
            else:
                where = "other anonymous (thread arenas, mapped blocks)"
            continue
        field, _, rest = line.partition(":")
        if field in ("Rss", "Anonymous", "Shared_Clean", "Shared_Dirty"):
            kib = int(rest.split()[0])
            if field == "Rss":
                rss[where] += kib
            totals[field] += kib
    for where, kib in rss.most_common():
        if kib:
            print(f"{kib:8d} KiB  {where}")
    print(f"{totals['Rss']:8d} KiB  resident: {totals['Anonymous']} anonymous, "
          f"{totals['Rss'] - totals['Anonymous']} file-backed, "
          f"{totals['Shared_Clean'] + totals['Shared_Dirty']} shared with other processes")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
