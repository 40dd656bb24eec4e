"""A launcher build's --self-check, run and read as a launcher runs and reads it
before it stages the build: at most 16384 bytes of its answer, 30 s to exit,
5 s more for its output to close, and the identity line by the launcher's
rules. The build runs under a reaper of the tool's own (reaper.py), and
whatever it started ends with the check, wherever it went."""

import errno
import json
import os
import selectors
import socket
import subprocess
import sys
import time

from .limits import SELF_CHECK_ANSWER_BYTES, SELF_CHECK_CLOSE_SECONDS, SELF_CHECK_SECONDS

REAPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reaper.py")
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


class Reaper:
    """What the reaper says on its control socket, line by line."""

    def __init__(self, control):
        self.control = control
        self.heard = b""
        self.gone = False

    def take(self) -> None:
        """Takes what the socket has (blocking until something comes)."""
        try:
            data = self.control.recv(4096)
        except OSError:
            data = b""
        self.gone = not data
        self.heard += data

    def line(self):
        """The next whole line, or None."""
        if b"\n" not in self.heard:
            return None
        line, self.heard = self.heard.split(b"\n", 1)
        return line.decode("ascii", "replace")


def start_reaped(exe: str, cwd: str, env):
    """exe --self-check started under the reaper: (its process, the reaper's
    words); raises OSError when the build cannot start."""
    control, reapers_end = socket.socketpair()
    try:
        proc = subprocess.Popen([sys.executable, "-I", "-S", REAPER, str(reapers_end.fileno()),
                                 exe, "--self-check"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=cwd, env=env,
                                pass_fds=(reapers_end.fileno(),), start_new_session=True)
    except OSError:
        control.close()
        raise
    finally:
        reapers_end.close()
    reaper = Reaper(control)
    first = None
    while first is None and not reaper.gone:
        reaper.take()
        first = reaper.line()
    if first == "started":
        return proc, reaper
    control.close()
    proc.stdout.close()
    proc.stderr.close()
    proc.wait()
    number = int(first.split()[1]) if first and first.startswith("failed ") else errno.EPROTO
    raise OSError(number, os.strerror(number))


def run_self_check(exe: str, cwd: str, env) -> Answer:
    """Runs exe --self-check; raises OSError when it cannot start."""
    answer = Answer()
    proc, reaper = start_reaped(exe, cwd, env)
    err_fd = proc.stderr.fileno()
    streams = {proc.stdout.fileno(): (proc.stdout, answer.out), err_fd: (proc.stderr, answer.err)}
    selector = selectors.DefaultSelector()
    for fd in streams:
        os.set_blocking(fd, False)
        selector.register(fd, selectors.EVENT_READ)
    selector.register(reaper.control, selectors.EVENT_READ)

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
            said = reaper.line()
            if answer.code is None and said and said.startswith("exited "):
                answer.code = int(said.split()[1])
                deadline = time.monotonic() + SELF_CHECK_CLOSE_SECONDS
                continue
            if answer.code is not None and (answer.code != 0 or proc.stdout.closed):
                break
            left = deadline - time.monotonic()
            if left <= 0:
                break
            for key, _ in selector.select(left):
                if key.fileobj is reaper.control:
                    reaper.take()
                    if reaper.gone:
                        selector.unregister(reaper.control)
                elif key.fd in streams:
                    read_from(key.fd)
        # What the build wrote to its error output before it ended, for the message.
        while err_fd in streams and read_from(err_fd):
            pass
        answer.closed = proc.stdout.closed
    finally:
        for fd in list(streams):
            stop_reading(fd)
        selector.close()
        # The reaper ends the build and all it started, then itself.
        reaper.control.close()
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
