"""A launcher build's --self-check, run and read as a launcher runs and reads it
before it stages the build: at most 16384 bytes of its answer, 30 s to exit,
5 s more for its output to close, and the identity line by the launcher's
rules. The build runs in a session of its own, and whatever it started ends
with it, in that session or in one of its own."""

import json
import os
import selectors
import signal
import subprocess
import time

from .limits import SELF_CHECK_ANSWER_BYTES, SELF_CHECK_CLOSE_SECONDS, SELF_CHECK_SECONDS

# What a launcher polls the build at.
POLL_SECONDS = 0.05
# The Unicode White_Space characters, which a launcher trims off the line.
WHITE_SPACE = ("\t\n\v\f\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007"
               "\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000")
U32, U64 = 2 ** 32, 2 ** 64


class Answer:
    """What the build said: its exit code (None: no answer within the time),
    its output (at most a launcher's share), the tail of its error output, and
    whether its output closed."""

    def __init__(self):
        self.code = None
        self.out = bytearray()
        self.err = bytearray()
        self.closed = False


# The variable every process the build starts inherits: one that left the
# build's session (setsid) is still found by it.
MARK_VARIABLE = "ZAV_SELF_CHECK_MARK"


def end_group(proc) -> None:
    """Ends the build and what it started in its session."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def end_marked(mark: bytes) -> None:
    """Ends every process of this account whose environment holds mark
    ("NAME=value"), looking again until a look finds none (at most 1000 looks)."""
    entry = b"\0" + mark + b"\0"
    for _ in range(1000):
        found = False
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environment = f.read()
            except OSError:
                continue  # gone, or not this account's
            # An ended process (a zombie) shows an empty environment.
            if entry in b"\0" + environment:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                    found = True
                except (ProcessLookupError, PermissionError):
                    pass
        if not found:
            return


def exited(pid: int):
    """The exit code of the build once it has exited, else None; it stays a
    zombie, so its process group id cannot name another group meanwhile."""
    info = os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    if info is None:
        return None
    return info.si_status if info.si_code == os.CLD_EXITED else 128 + info.si_status


def run_self_check(exe: str, cwd: str, env) -> Answer:
    """Runs exe --self-check; raises OSError when it cannot start."""
    answer = Answer()
    mark = os.urandom(16).hex()
    env = dict(env, **{MARK_VARIABLE: mark})
    proc = subprocess.Popen([exe, "--self-check"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd, env=env,
                            start_new_session=True)
    err_fd = proc.stderr.fileno()
    streams = {proc.stdout.fileno(): (proc.stdout, answer.out), err_fd: (proc.stderr, answer.err)}
    selector = selectors.DefaultSelector()
    for fd in streams:
        os.set_blocking(fd, False)
        selector.register(fd, selectors.EVENT_READ)

    def stop_reading(fd):
        selector.unregister(fd)
        streams.pop(fd)[0].close()

    def read_from(fd) -> bool:
        """Takes what fd has; False once it has nothing more for now."""
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return False
        except OSError:
            chunk = b""
        if not chunk:
            stop_reading(fd)
            return False
        stream, kept = streams[fd]
        if stream is proc.stdout:
            kept += chunk[:SELF_CHECK_ANSWER_BYTES - len(kept)]
            if len(kept) >= SELF_CHECK_ANSWER_BYTES:
                # A launcher reads no further, and closes its end.
                stop_reading(fd)
                return False
        else:
            kept += chunk
            del kept[:-SELF_CHECK_ANSWER_BYTES]
        return True

    try:
        deadline = time.monotonic() + SELF_CHECK_SECONDS
        while True:
            if answer.code is None:
                answer.code = exited(proc.pid)
                if answer.code is not None:
                    deadline = time.monotonic() + SELF_CHECK_CLOSE_SECONDS
            if answer.code is not None and (answer.code != 0 or proc.stdout.closed):
                break
            left = deadline - time.monotonic()
            if left <= 0:
                break
            for key, _ in selector.select(min(left, POLL_SECONDS)):
                if key.fd in streams:
                    read_from(key.fd)
        # What the build wrote to its error output before it ended, for the message.
        while err_fd in streams and read_from(err_fd):
            pass
        answer.closed = proc.stdout.closed
    finally:
        end_group(proc)
        end_marked(f"{MARK_VARIABLE}={mark}".encode())
        for fd in list(streams):
            stop_reading(fd)
        selector.close()
        proc.wait()
    return answer


def trimmed(text: str) -> str:
    return text.strip(WHITE_SPACE)


def identity_line(out: bytes):
    """The first line that is not blank once trimmed, as a launcher finds it;
    None when there is none."""
    for line in bytes(out).split(b"\n"):
        text = trimmed(line.decode("utf-8", "surrogateescape"))
        if text:
            return text
    return None


class Pairs(list):
    """An object's members in their order, keys given twice kept."""


class Signed(str):
    """A number with a sign: no value of the identity's unsigned fields."""


def unsigned_or_other(token: str):
    return Signed(token) if token.startswith("-") else int(token)


def read_identity(out: bytes):
    """The identity a launcher reads from the answer, as a dict of its fields,
    or None where it finds no identity line: the line is one JSON object and
    nothing else; build_seq, revision and version required; commit and
    signature_pinned optional (null as absent); other keys skipped; a key
    given twice, a value of the wrong type or out of its range refuse it."""
    line = identity_line(out)
    if line is None:
        return None
    try:
        line.encode("utf-8")  # neither a byte that is not UTF-8 nor a lone surrogate
        value = json.loads(line, object_pairs_hook=Pairs, parse_constant=refuse_constant,
                           parse_int=unsigned_or_other)
        if not isinstance(value, Pairs):
            return None
        keys = [k for k, _ in value]
        if len(set(keys)) != len(keys):
            return None
        fields = dict(value)
        # A lone surrogate escape anywhere is no UTF-8 text.
        json.dumps(fields, ensure_ascii=False, default=str).encode("utf-8")
    except (ValueError, RecursionError, UnicodeError):
        return None
    identity = {"commit": "", "signature_pinned": False}
    rules = {"build_seq": (int, U64, True), "revision": (int, U32, True),
             "version": (str, None, True), "commit": (str, None, False),
             "signature_pinned": (bool, None, False)}
    for name, (kind, bound, required) in rules.items():
        if name not in fields:
            if required:
                return None
            continue
        field = fields[name]
        if field is None and not required:
            continue
        if kind is int and (isinstance(field, bool) or not isinstance(field, int)
                            or not 0 <= field < bound):
            return None
        if kind is not int and not isinstance(field, kind):
            return None
        identity[name] = field
    return identity


def refuse_constant(name):
    raise ValueError(name)
