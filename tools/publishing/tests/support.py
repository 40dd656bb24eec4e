"""What the publishing tool's tests share: the tool run as a process and in
this one, a kill or stall at its Nth flush or rename, a stand-in launcher
build, and the host read back byte for byte."""

import atexit
import base64
import contextlib
import ctypes
import ctypes.util
import hashlib
import io
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.normpath(os.path.join(HERE, "..", ".."))
SOURCE = os.path.dirname(TOOLS)
# The entry point publishers run, beside the package.
TOOL = os.path.join(TOOLS, "zav_publish.py")
RULE_CASES = os.path.join(SOURCE, "zav-release", "tests", "release_rule_cases.json")
URL_CASES = os.path.join(SOURCE, "zav-launcher-ui", "config", "tests",
                         "distribution_url_cases.json")
sys.path.insert(0, TOOLS)

from publishing import cli

os.umask(0o022)


def run(*args, stdin=subprocess.DEVNULL):
    return subprocess.run([sys.executable, TOOL, *args], stdin=stdin, capture_output=True,
                          text=True)


# The Nth flush or rename (os.fsync, the host's volume flush, os.replace) of a
# run: "kill" ends the process there as SIGKILL does, with no clean-up;
# "stall" waits there for a line on standard input. The run is two minutes in
# the past, so running the same command again makes other times.
INTERRUPTED = r"""
import importlib.util, os, signal, sys, time
def cut_at(action, point):
    steps = [0]
    def counted(call):
        def step(*args, **kwargs):
            steps[0] += 1
            if steps[0] == point and action == "kill":
                os.kill(os.getpid(), signal.SIGKILL)
            if steps[0] == point and action == "stall":
                print("stalled", file=sys.stderr, flush=True)
                sys.stdin.readline()
            return call(*args, **kwargs)
        return step
    os.fsync, os.replace = counted(os.fsync), counted(os.replace)
    host = sys.modules["publishing.host"]
    host.flush_volume = counted(host.flush_volume)
    now = time.time
    time.time = lambda: now() - 120
    return steps
if __name__ == "__main__":
    spec = importlib.util.spec_from_file_location("zav_publish_tool", sys.argv[1])
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    steps = cut_at(sys.argv[2], int(sys.argv[3]))
    code = tool.main(sys.argv[4:])
    print(f"steps {steps[0]}", file=sys.stderr)
    sys.exit(code)
"""


def interrupted(action, point, *args, **popen):
    """The tool in a process of its own, cut short at point."""
    return subprocess.Popen([sys.executable, "-c", INTERRUPTED, TOOL, action, str(point), *args],
                            stderr=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **popen)


def killed_in_fork(point, *args):
    """The tool in a forked child killed at its point-th flush or rename (0:
    never); a kill matrix needs no new interpreter per row. Returns the wait
    status and the child's count of steps."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            quiet = os.open(os.devnull, os.O_WRONLY)
            os.dup2(quiet, 1)
            os.dup2(quiet, 2)
            scope = {"__name__": "cut"}
            exec(INTERRUPTED, scope)
            steps = scope["cut_at"]("kill", point)
            code = cli.main(list(args))
            os.write(write_end, str(steps[0]).encode())
            os._exit(code)
        finally:
            os._exit(99)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        steps = f.read()
    _, status = os.waitpid(pid, 0)
    return status, int(steps or 0)


def launcher_build(build_seq=None, answer=None):
    """A stand-in launcher build: a script that answers --self-check with the
    identity line of build build_seq (or with the shell commands answer), as a
    build does only beside a distribution.json. It ends before the signature
    appended to it."""
    if answer is None:
        answer = (f"printf '\\n{{\"build_seq\":{build_seq},\"revision\":3,\"version\":\"0.9.0\","
                  '"signature_pinned":true}\\n\'')
    return ("#!/bin/sh\n"
            '[ -f "$(dirname "$0")/distribution.json" ] || '
            '{ echo "distribution configuration: No such file or directory" >&2; exit 1; }\n' +
            answer + "\nexit 0\n")


# Signing as the guide's step 2 does, with the test certificates and the
# testkit's signing tool (CTest names it).
SIGNER = os.environ.get("ZAV_SIGN_LAUNCHER")
PROFILE_OID = "1.3.6.1.4.1.311.97.111111111.222222222.333333333.444444444"
_certificates = []


def test_certificates():
    """The folder of make_signing_certs.sh's certificates, made once a run. The
    tests' machine trusts its timestamping root, as a launcher's test machine
    does: SSL_CERT_DIR names it for the tool and every program run after."""
    if not _certificates:
        folder = tempfile.mkdtemp(prefix="zav-publish-certs-")
        atexit.register(shutil.rmtree, folder, True)
        subprocess.run(["bash", os.path.join(SOURCE, "testkit", "signing", "make_signing_certs.sh"),
                        folder, PROFILE_OID], check=True, capture_output=True)
        _certificates.append(folder)
        os.environ["SSL_CERT_DIR"] = os.path.join(folder, "tsa-trust")
    return _certificates[0]


def sign_build(path, timestamp=True, leaf="leaf", chain="chain", **options):
    """Signs the launcher build at path in place: its bytes, then the signature.
    options: more of zav_sign_launcher's, as tsa_time="2021..." for --tsa-time."""
    if not SIGNER:
        raise unittest.SkipTest("ZAV_SIGN_LAUNCHER names no zav_sign_launcher to sign builds with")
    certs = test_certificates()
    signed = path + ".signed"
    argv = [SIGNER, "--in", path, "--out", signed, "--cert", os.path.join(certs, leaf + ".pem"),
            "--key", os.path.join(certs, leaf + ".key"), "--chain",
            os.path.join(certs, chain + ".pem")]
    for option, value in options.items():
        argv += ["--" + option.replace("_", "-"), value]
    if timestamp:
        argv += ["--tsa", certs]
    subprocess.run(argv, check=True, capture_output=True)
    os.chmod(signed, stat.S_IMODE(os.stat(path).st_mode))
    os.replace(signed, path)


def run_here(*args):
    """The tool in this process: (exit code, standard output, standard error)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = cli.main(list(args))
    return code, out.getvalue(), err.getvalue()


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def verified_comment(pub, document):
    """The trusted comment of document's signature, once the real minisign
    verifies it with pub; None when it does not."""
    done = subprocess.run(["minisign", "-V", "-Q", "-p", pub, "-m", document],
                          capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


# The password of the tests' protected keys, as their password file holds it.
PASSWORD = "correct horse"


def protect_cheaply(sec, password):
    """Encrypts an unprotected minisign secret key with password as minisign
    does, but with the scrypt cost at libsodium's floor: minisign reads the cost
    from the key, so each unlock takes milliseconds instead of seconds and a
    gigabyte. The key's bytes: "Ed", the KDF ("Sc" when protected), "B2", a
    32-byte salt, the scrypt ops and memory limits (64-bit little-endian), then
    the 104 bytes of key number, secret key and checksum, XORed with as many
    bytes derived from the password."""
    with open(sec, encoding="ascii") as f:
        comment, encoded = f.read().splitlines()[:2]
    raw = base64.b64decode(encoded)
    assert len(raw) == 158 and raw[2:4] == b"\0\0", "expected an unprotected minisign key"
    # An unprotected key may leave its checksum empty; an encrypted one must
    # carry it (BLAKE2b-256 of "Ed", key number and secret key), since minisign
    # tells a wrong password by it.
    keynum_sk = raw[54:54 + 72] + hashlib.blake2b(raw[:2] + raw[54:54 + 72], digest_size=32).digest()
    salt = os.urandom(32)
    opslimit, memlimit = 32768, 16 * 1024 * 1024
    stream = ctypes.create_string_buffer(104)
    sodium = ctypes.CDLL(ctypes.util.find_library("sodium"))
    word = password.encode()
    derived = sodium.crypto_pwhash_scryptsalsa208sha256(
        stream, ctypes.c_ulonglong(104), word, ctypes.c_ulonglong(len(word)), salt,
        ctypes.c_ulonglong(opslimit), ctypes.c_size_t(memlimit))
    assert derived == 0, "scrypt failed"
    sealed = bytes(a ^ b for a, b in zip(keynum_sk, stream.raw))
    protected = (raw[:2] + b"Sc" + raw[4:6] + salt + opslimit.to_bytes(8, "little")
                 + memlimit.to_bytes(8, "little") + sealed)
    with open(sec, "w", encoding="ascii") as f:
        f.write(f"{comment}\n{base64.b64encode(protected).decode()}\n")


def snapshot(root):
    """Every entry below root with its type, mode bits and, for a file, bytes."""
    if not os.path.lexists(root):
        return None
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    data = f.read()
            found[os.path.relpath(full, root)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode),
                                                  data)
    return found


class PublisherCase(unittest.TestCase):
    """A fresh key without a password and a host path in a folder of the
    test's own; with protected_key, one password-protected key for the class."""

    protected_key = False

    @classmethod
    def setUpClass(cls):
        if not cls.protected_key:
            return
        # Each unlock of a protected key costs minisign a memory-hard key
        # derivation of seconds: one protected key serves the whole class.
        cls.shared = tempfile.TemporaryDirectory(prefix="zav-publish-key-")
        cls.addClassCleanup(cls.shared.cleanup)
        cls.password = os.path.join(cls.shared.name, "password")
        with open(cls.password, "w") as f:
            f.write(PASSWORD + "\n")
        cls.wrong = os.path.join(cls.shared.name, "wrong")
        with open(cls.wrong, "w") as f:
            f.write("battery staple\n")
        cls.protected = os.path.join(cls.shared.name, "protected")
        made = run("keygen", "--key", cls.protected)
        assert made.returncode == 0, made.stderr
        protect_cheaply(os.path.join(cls.protected, "minisign.key"), PASSWORD)

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="zav-publish-test-")
        self.base = self.dir.name
        self.key = os.path.join(self.base, "key")
        self.host = os.path.join(self.base, "host")
        done = run("keygen", "--key", self.key)
        self.assertEqual(done.returncode, 0, done.stderr)

    def tearDown(self):
        self.dir.cleanup()

    def source(self, name, files, links=()):
        """A source folder of files (path -> text) and links (path -> target)."""
        folder = os.path.join(self.base, name)
        os.makedirs(folder)
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
            with open(os.path.join(folder, path), "w") as f:
                f.write(text)
        for path, target in links:
            os.symlink(target, os.path.join(folder, path))
        return folder

    def publish(self, seq, folder, *extra, key=None, release_id=None):
        return run("publish", "--key", key or self.key, "--out", self.host, "--channel", "live",
                   "--seq", str(seq), "--release-id", release_id or f"r{seq}", "--from", folder,
                   *extra)

