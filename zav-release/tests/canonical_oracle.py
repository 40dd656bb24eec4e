#!/usr/bin/env python3
"""Independent oracle for the canonical writer.

Reads one JSON value per line (any formatting) and writes each back as
json.dumps(value, separators=(",", ":"), ensure_ascii=False), one per line.
A line starting with "S " is written with sort_keys=True (maps).
Object key order is kept as read.
"""
import json
import sys

for raw in sys.stdin.buffer:
    line = raw.rstrip(b"\n")
    sort = line.startswith(b"S ")
    if sort:
        line = line[2:]
    value = json.loads(line.decode("utf-8"))
    out = json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=sort)
    sys.stdout.buffer.write(out.encode("utf-8") + b"\n")
