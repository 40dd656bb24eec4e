#!/usr/bin/env python3
"""Turns a worker's output (stdin) into the few lines a player wants to see.

    report.py <step>     step: install, update, status, play

Passes on the worker's exit code; a failed run prints its message."""

import json
import sys

PREFIX = "zav-launcher: "


def size(n):
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n} {unit}" if unit == "bytes" else f"{n:.1f} {unit}"
        n /= 1024


def main():
    step = sys.argv[1]
    result, status = None, {}
    for raw in sys.stdin:
        if not raw.startswith(PREFIX):
            continue
        line = raw[len(PREFIX):].rstrip("\n")
        if line.startswith("result "):
            result = json.loads(line[len("result "):])
        elif step == "status" and ": " in line:
            key, value = line.split(": ", 1)
            status[key] = json.loads(value)
        elif line.startswith("announced-rollback"):
            print(f"  note: {line}")
    if result is None:
        print(f"  {step}: the launcher stopped without a result")
        return 1
    if result.get("outcome") == "error":
        print(f"  {step} failed ({result['class']}): {result['message']}")
        return result.get("exit", 1)

    if step in ("install", "update"):
        release = result.get("release")
        if result.get("outcome") == "up-to-date":
            print(f"  Tarvenholt {release} is up to date.")
        else:
            plan = result.get("plan", {})
            print(f"  Tarvenholt {release} is ready to play ({result['seconds']:.1f} s).")
            print(f"    downloaded {plan.get('download_files', 0)} files, "
                  f"{size(result.get('downloaded_bytes', 0))}; "
                  f"reused {plan.get('reuse_files', 0)} files, {size(plan.get('reuse_bytes', 0))}")
        check = result.get("launch_check")
        if check is not None:
            print(f"    first start checked: {'passed' if check.get('pass') else 'failed: ' + check.get('reason', '')}")
    elif step == "status":
        active = status.get("active")
        versions = status.get("versions", {})
        if not active:
            print("  Not installed yet.")
            return 0
        print(f"  Installed: Tarvenholt {active} ({versions.get(active, {}).get('status', '?')})")
        if status.get("fallback"):
            print(f"  Previous release kept to fall back on: {status['fallback']}")
        quick = status.get("quick_check", {})
        print(f"  Game files: {'all present' if quick.get('ok') else 'need repair'}")
        pointer = status.get("pointer")
        if pointer:
            print(f"  Channel {status.get('channel')}: release {pointer['release']} "
                  f"(signed pointer #{pointer['seq']}{', expired' if pointer['expired'] else ''})")
    elif step == "play":
        check = result.get("launch_check", {})
        verdict = "passed" if check.get("pass") else "failed: " + check.get("reason", "")
        print(f"  Played Tarvenholt {result.get('release', '')}: first start {verdict}".rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
