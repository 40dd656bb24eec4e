"""The reaper of a launcher build's --self-check: runs the build and is the
adoptive parent (child subreaper) of everything the build starts, so a
process that left for a session of its own, or whose parent exited, is still
one of its descendants. When the tool closes the control socket, or ends, it
ends them all and exits. The tool itself never becomes anyone's reaper.

Run as its own program (standard library only): python3 reaper.py FD PROGRAM
[ARGUMENT...], with the control socket under FD and the build's standard
output and error as its own. It says on the socket "started" or
"failed <errno>", and "exited <code>" once the build has ended (a death by a
signal as 128 and the signal's number)."""

import ctypes
import os
import select
import signal
import socket
import subprocess
import sys

PR_SET_CHILD_SUBREAPER = 36
# How often the reaper looks for ended children while the check runs.
POLL_SECONDS = 0.05


def say(control, line: str) -> None:
    try:
        control.sendall(line.encode() + b"\n")
    except OSError:
        pass  # the tool is gone: the end follows


def children():
    """This process's children now, the orphans it adopted among them."""
    me = os.getpid()
    try:
        with open(f"/proc/{me}/task/{me}/children") as f:
            return [int(pid) for pid in f.read().split()]
    except OSError:
        pass
    # A kernel without the children file: every process's parent is looked at.
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == me:
                    found.append(int(pid))
        except (OSError, IndexError, ValueError):
            continue
    return found


def end_all() -> None:
    """Ends every descendant: a killed child's children come to this process
    and are killed in the next round, until it has no child left."""
    while True:
        for pid in children():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            return


def code_of(status: int) -> int:
    return os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


def main() -> None:
    control = socket.socket(fileno=int(sys.argv[1]))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        say(control, f"failed {ctypes.get_errno()}")
        return
    try:
        build = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL, start_new_session=True)
    except OSError as e:
        say(control, f"failed {e.errno}")
        return
    # Only the build's processes hold the tool's pipes from here on.
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    os.close(null)
    say(control, "started")
    while True:
        if select.select([control], [], [], POLL_SECONDS)[0]:
            try:
                if not control.recv(1):
                    break
            except OSError:
                break
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
            if pid == build.pid:
                say(control, f"exited {code_of(status)}")


if __name__ == "__main__":
    try:
        main()
    finally:
        end_all()
        os._exit(0)
