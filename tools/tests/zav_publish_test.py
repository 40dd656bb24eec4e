#!/usr/bin/env python3
"""The publishing tool: the launcher's rules on names and paths as the release
library applies them, its refusals of what no launcher accepts (each leaving
the host byte for byte as it was), and a password-protected key. Runs the tool
as a process with the real minisign."""

import contextlib
import errno
import hashlib
import importlib.util
import io
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "zav_publish.py")
RULE_CASES = os.path.join(HERE, "..", "..", "zav-release", "tests", "release_rule_cases.json")
URL_CASES = os.path.join(HERE, "..", "..", "zav-launcher-ui", "config", "tests",
                         "distribution_url_cases.json")

_spec = importlib.util.spec_from_file_location("zav_publish_tool", TOOL)
tool = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tool)
os.umask(0o022)


def run(*args, stdin=subprocess.DEVNULL):
    return subprocess.run([sys.executable, TOOL, *args], stdin=stdin, capture_output=True,
                          text=True)


# The Nth flush or rename (os.fsync, os.replace) of a run: "kill" ends the
# process there as SIGKILL does, with no clean-up; "stall" waits there for a
# line on standard input. The run is two minutes in the past, so running the
# same command again makes other times.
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
            code = tool.main(list(args))
            os.write(write_end, str(steps[0]).encode())
            os._exit(code)
        finally:
            os._exit(99)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        steps = f.read()
    _, status = os.waitpid(pid, 0)
    return status, int(steps or 0)


def launcher_build(build_seq):
    """A stand-in launcher build: a script that answers --self-check with the
    identity line of build build_seq, as a build does only beside a
    distribution.json."""
    return ("#!/bin/sh\n"
            '[ -f "$(dirname "$0")/distribution.json" ] || '
            '{ echo "distribution configuration: No such file or directory" >&2; exit 1; }\n' +
            f"printf '\\n{{\"build_seq\":{build_seq},\"revision\":3,\"version\":\"0.9.0\","
            '"signature_pinned":true}\\n\'\n')


def run_here(*args):
    """The tool in this process: (exit code, standard output, standard error)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = tool.main(list(args))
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


class RuleTableTest(unittest.TestCase):
    """The release library's tests run the same table (zav-release/tests/path_test.cpp)."""

    def test_names_and_paths_follow_the_release_library(self):
        with open(RULE_CASES, encoding="utf-8") as f:
            cases = json.load(f)
        for c in cases["release_path"]:
            with self.subTest(path=c["path"]):
                self.assertEqual(tool.path_fault(c["path"]), c["refused"])
        for c in cases["case_folding"]:
            with self.subTest(paths=c["paths"]):
                found = tool.case_collision(c["paths"])
                self.assertEqual(list(found) if found else None, c["collision"])
        for name in cases["release_id"]["accept"]:
            with self.subTest(release_id=name):
                self.assertIsNone(tool.release_id_fault(name))
        for c in cases["release_id"]["refuse"]:
            with self.subTest(release_id=c["id"]):
                self.assertEqual(tool.release_id_fault(c["id"]), c["refused"])
        for name in cases["channel"]["accept"]:
            with self.subTest(channel=name):
                self.assertTrue(tool.is_channel_name(name))
        for name in cases["channel"]["refuse"]:
            with self.subTest(channel=name):
                self.assertFalse(tool.is_channel_name(name))
        limits = cases["limits"]
        for name, value in (("release_path_bytes", tool.MAX_PATH_BYTES),
                            ("release_path_segments", tool.MAX_PATH_SEGMENTS),
                            ("release_segment_bytes", tool.MAX_SEGMENT_BYTES),
                            ("manifest_bytes", tool.MAX_MANIFEST_BYTES),
                            ("manifest_files", tool.MAX_MANIFEST_FILES),
                            ("file_bytes", tool.MAX_FILE_BYTES),
                            ("total_bytes", tool.MAX_TOTAL_BYTES),
                            ("seq", tool.MAX_SEQ),
                            ("pointer_lifetime_secs", tool.MAX_POINTER_LIFETIME),
                            ("pointer_clock_skew_secs", tool.POINTER_CLOCK_SKEW),
                            ("launcher_revision", tool.LAUNCHER_REVISION),
                            ("platform", tool.PLATFORM),
                            ("launcher_release_prefix", tool.LAUNCHER_PREFIX),
                            ("launcher_entry", tool.LAUNCHER_ENTRY),
                            ("launcher_file_bytes", tool.MAX_LAUNCHER_FILE_BYTES)):
            with self.subTest(limit=name):
                self.assertEqual(value, limits[name])

    def test_every_refusal_of_the_table_happens_before_anything_lands(self):
        """Each case the launcher refuses, run through the tool as a publisher
        would: refused in one line that names it, with nothing on the host."""
        with open(RULE_CASES, encoding="utf-8") as f:
            cases = json.load(f)
        limits = cases["limits"]
        with tempfile.TemporaryDirectory(prefix="zav-publish-table-") as base:
            key = os.path.join(base, "key")
            self.assertEqual(run_here("keygen", "--key", key)[0], 0)
            host = os.path.join(base, "host")
            made = [0]

            def source(files, sizes=None):
                """A source folder of files (path -> text) and sparse files (path -> size)."""
                made[0] += 1
                folder = os.path.join(base, f"src-{made[0]}")
                os.makedirs(folder)
                for path, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
                    with open(os.path.join(folder, path), "w") as f:
                        f.write(text)
                for path, size in (sizes or {}).items():
                    with open(os.path.join(folder, path), "wb") as f:
                        f.truncate(size)
                return folder

            game = source({"Game.exe": "MZ"})

            def refused(said, *extra, channel="live", release_id="r1", folder=game):
                # Joined to its option: a value may start with "-".
                code, out, err = run_here("publish", "--key", key, "--out", host,
                                          f"--channel={channel}", "--seq", "1",
                                          f"--release-id={release_id}", "--from", folder, *extra)
                self.assertEqual(code, 1, out)
                self.assertIn(said, err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertFalse(os.path.lexists(host), snapshot(host))
                return err

            for c in cases["release_id"]["refuse"]:
                with self.subTest(release_id=c["id"]):
                    refused(f"release id {tool.quoted(c['id'])} breaks the launcher's rule "
                            f"({c['refused']}", release_id=c["id"])
            for name in cases["channel"]["refuse"]:
                with self.subTest(channel=name):
                    refused(f"channel {tool.quoted(name)} does not match", channel=name)
            for c in (c for c in cases["release_path"] if c["refused"]):
                path = c["path"]
                said = f"{tool.quoted(path)}: {c['refused']}"
                with self.subTest(entry=path):
                    refused(said, "--entry", path)
                segments = path.split("/")
                if all(s not in ("", ".", "..") for s in segments):
                    with self.subTest(source_file=path):
                        refused(said, folder=source({"Game.exe": "MZ", path: "x"}))
            for c in (c for c in cases["case_folding"] if c["collision"]):
                try:
                    folder = source({"Game.exe": "MZ", **{p: p for p in c["paths"]}})
                except OSError:
                    continue  # one name as a file and a folder at once: no source holds it
                with self.subTest(paths=c["paths"]):
                    # The tool lists a folder in byte order: the pair may come the other way.
                    err = refused("name one file or folder once letter case is ignored",
                                  folder=folder)
                    for path in c["collision"]:
                        self.assertIn(tool.quoted(path), err)
            sizes = [
                ("a file above the limit", {"big.pak": limits["file_bytes"] + 1},
                 "a release file holds at most"),
                ("a release above the total",
                 {f"part{i}.pak": limits["file_bytes"] for i in range(
                     limits["total_bytes"] // limits["file_bytes"] + 1)},
                 "a release holds at most"),
            ]
            for name, files, said in sizes:
                with self.subTest(name):
                    refused(said, folder=source({"Game.exe": "MZ"}, files))
            entry = limits["launcher_entry"]
            launcher = [
                ("a launcher build above 64 MiB",
                 source({}, {entry: limits["launcher_file_bytes"] + 1}), "launcher-9",
                 "launcher-live", f"at most {limits['launcher_file_bytes']} bytes"),
                ("a launcher release of two files", source({entry: "MZ", "notes.txt": "n"}),
                 "launcher-9", "launcher-live", "must hold one file"),
                ("a launcher release under another name", source({"Launcher.exe": "MZ"}),
                 "launcher-9", "launcher-live", "must hold one file"),
                ("a game release on the launcher's channel", game, "r1", "launcher-live",
                 "is a launcher's own channel"),
                ("a launcher release on a game channel", source({entry: "MZ"}), "launcher-9",
                 "live", "is a launcher release"),
            ]
            for name, folder, release_id, channel, said in launcher:
                with self.subTest(name):
                    refused(said, folder=folder, release_id=release_id, channel=channel)
            # The one a launcher takes.
            code, _, err = run_here("publish", "--key", key, "--out", host, "--channel",
                                    "launcher-live", "--seq", "1", "--release-id", "launcher-9",
                                    "--from", source({entry: launcher_build(9)}))
            self.assertEqual(code, 0, err)


class PublishTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Each unlock of a protected key costs minisign a memory-hard key
        # derivation of seconds: one protected key serves the whole class.
        cls.shared = tempfile.TemporaryDirectory(prefix="zav-publish-key-")
        cls.password = os.path.join(cls.shared.name, "password")
        with open(cls.password, "w") as f:
            f.write("correct horse\n")
        cls.wrong = os.path.join(cls.shared.name, "wrong")
        with open(cls.wrong, "w") as f:
            f.write("battery staple\n")
        cls.protected = os.path.join(cls.shared.name, "protected")
        made = run("keygen", "--key", cls.protected, "--password-file", cls.password)
        assert made.returncode == 0, made.stderr

    @classmethod
    def tearDownClass(cls):
        cls.shared.cleanup()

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

    def test_a_source_no_launcher_installs_is_refused_and_nothing_is_written(self):
        game = {"Game.exe": "MZ"}
        cases = [
            ("reserved device name", {**game, "aux.dat": "x"}, (), "reserved device name"),
            ("device name in a folder", {**game, "lpt1/save.dat": "x"}, (),
             "reserved device name"),
            ("trailing dot", {**game, "notes.": "x"}, (), "ends with '.' or space"),
            ("outside the characters", {**game, "a+b.dat": "x"}, (), "character outside"),
            ("file names in two cases", {**game, "Readme.txt": "a", "README.txt": "b"}, (),
             "once letter case is ignored"),
            ("folder in two cases", {**game, "Data/a.pak": "a", "data/b.pak": "b"}, (),
             "once letter case is ignored"),
            ("one name as file and folder", {**game, "Maps": "a", "maps/b.map": "b"}, (),
             "once letter case is ignored"),
            ("link to a file", game, [("extra.dat", "Game.exe")], "a link"),
            ("dangling link", game, [("gone.dat", "nowhere")], "a link"),
            ("link to a folder", {**game, "data/a.pak": "a"}, [("more", "data")], "a link"),
        ]
        for name, files, links, said in cases:
            with self.subTest(name):
                folder = self.source("src-" + name.replace(" ", "-"), files, links)
                refused = self.publish(1, folder)
                self.assertEqual(refused.returncode, 1, refused.stderr)
                self.assertIn(said, refused.stderr)
                self.assertFalse(os.path.exists(self.host), snapshot(self.host))

    def test_a_refused_run_leaves_the_host_byte_identical(self):
        src = self.source("src", {"Game.exe": "MZ", "data/world.pak": "world"})
        first = self.publish(5, src)
        self.assertEqual(first.returncode, 0, first.stderr)
        other = self.source("other", {"Game.exe": "MZ 2", "data/world.pak": "world 2"})
        no_exe = self.source("no-exe", {"data/world.pak": "w"})
        two_exes = self.source("two-exes", {"Game.exe": "MZ", "Tool.exe": "MZ"})
        device = self.source("device", {"Game.exe": "MZ", "aux.dat": "x"})
        linked = self.source("linked", {"Game.exe": "MZ"}, [("extra.dat", "Game.exe")])
        now = int(time.time())
        key = ["--key", self.key, "--out", self.host]
        with_secrets = self.source("with-secrets", {"Game.exe": "MZ", "pw": "pw\n"})
        key_in_source = os.path.join(with_secrets, "KEY")
        shutil.copytree(self.key, key_in_source)
        split = os.path.join(self.base, "split")
        os.makedirs(split)
        shutil.copy(os.path.join(self.key, "minisign.key"), split)
        shutil.copy(os.path.join(self.protected, "minisign.pub"), split)

        def release(release_id, folder=other, *extra):
            return ["release", *key, "--release-id", release_id, "--release-seq", "6",
                    "--from", folder, *extra]

        def channel(name, seq=6, release_id="r5", *extra):
            return ["channel", *key, "--channel", name, "--seq", str(seq),
                    "--release-id", release_id, *extra]

        def publish(*extra, seq=6, release_id="r6", folder=other, name="live"):
            return ["publish", *key, "--channel", name, "--seq", str(seq),
                    "--release-id", release_id, "--from", folder, *extra]

        cases = [
            ("release id leaving --out", release("../../../../escape"), "breaks the launcher's"),
            ("channel leaving --out", channel("../../escape2"), "does not match"),
            ("release id in capitals", publish(release_id="UPPER"), "breaks the launcher's"),
            ("release id of 25 characters", publish(release_id="a" * 25), "breaks the launcher's"),
            ("empty release id", publish(release_id=""), "breaks the launcher's"),
            ("release id ending in a dash", publish(release_id=".x-"), "breaks the launcher's"),
            ("channel in capitals", publish(name="Live"), "does not match"),
            ("channel of 17 characters", publish(name="a" * 17), "does not match"),
            ("seq equal to the published one", publish(seq=5), "not above the published seq 5"),
            ("seq below the published one", publish(seq=4), "not above the published seq 5"),
            ("seq 0", channel("beta", 0), "outside 1.."),
            ("release seq 0", release("r6", other, "--release-seq", "0"), "outside 1.."),
            ("expiry already past",
             publish("--issued", str(now - 2 * 86400), "--expires", str(now - 86400)),
             "not after this machine's clock"),
            ("issued 500 days ahead", publish("--issued", str(now + 500 * 86400)),
             "more than 300 s after this machine's clock"),
            ("expiry at the issue", publish("--issued", str(now), "--expires", str(now)),
             "is not after issued"),
            ("lifetime over 31 days", publish("--lifetime", str(31 * 86400 + 1)), "is over"),
            ("entry that does not exist", publish("--entry", "Nope.exe"),
             "is not one of the release's files"),
            ("entry that is no .exe", publish("--entry", "data/world.pak"),
             "does not end in .exe"),
            ("entry a launcher refuses", publish("--entry", "../Game.exe"), "'.' or '..' segment"),
            ("no .exe", publish(folder=no_exe), "holds 0 .exe files"),
            ("two .exe", publish(folder=two_exes), "holds 2 .exe files"),
            ("release path a launcher refuses", publish(folder=device), "reserved device name"),
            ("link in the source", publish(folder=linked), "a link"),
            ("minimum launcher above this one", publish("--min-launcher", "4"), "outside 0..3"),
            ("negative minimum launcher", publish("--min-launcher", "-1"), "outside 0..3"),
            ("another platform", publish("--platform", "windows-x86"),
             "is not windows-x86_64"),
            ("record hash not lowercase hex", publish("--record-sha256", "F" * 64),
             "64 lowercase hex"),
            ("published release with other bytes", release("r5"), "already published"),
            ("published release with other bytes, and its pointer",
             publish(release_id="r5"), "already published"),
            ("pointer to no release", channel("live", 6, "r9"), "publish the release first"),
            ("protected key without a password",
             ["publish", "--key", self.protected, "--out", self.host, "--channel", "live",
              "--seq", "6", "--release-id", "r6", "--from", other], "password-protected"),
            ("wrong key password",
             ["release", "--key", self.protected, "--out", self.host, "--release-seq", "6",
              "--release-id", "r6", "--from", other, "--password-file", self.wrong],
             "minisign could not sign with it (Wrong password for that key); check the "
             "password in --password-file"),
            ("host signed by another key",
             ["publish", "--key", self.protected, "--out", self.host, "--channel", "live",
              "--seq", "6", "--release-id", "r6", "--from", other, "--password-file",
              self.password], "live.json.minisig is signed by another key"),
            ("--out inside --from", publish(folder=self.base), "is inside --from"),
            ("key inside --from", publish("--key", key_in_source, folder=with_secrets),
             f"--from {with_secrets} holds {os.path.join(key_in_source, 'minisign.key')}, so "
             "every player would install it; keep the key and its password file outside the "
             "source folder"),
            ("password file inside --from",
             publish("--password-file", os.path.join(with_secrets, "pw"), folder=with_secrets),
             f"holds {os.path.join(with_secrets, 'pw')}, so every player would install it"),
            ("key inside --out", ["channel", "--key", self.key, "--out", self.base, "--channel",
                                  "live", "--seq", "6", "--release-id", "r5"],
             f"--out {self.base} holds {os.path.join(self.key, 'minisign.key')}, so the host "
             "would serve it; keep the key and its password file outside the host folder"),
            ("password file inside --out",
             ["channel", "--key", self.key, "--out", with_secrets, "--channel", "live", "--seq",
              "6", "--release-id", "r5", "--password-file", os.path.join(with_secrets, "pw")],
             "so the host would serve it"),
            ("channel named like a device", publish(name="con"),
             'channel "con": reserved device name; every launcher package refuses'),
            ("launcher channel of a device name",
             channel("launcher-nul", 1, "launcher-1"),
             'channel "launcher-nul" belongs to the game channel "nul" (reserved device name)'),
            ("seq above 2^53-1, named as given", publish(seq=2 ** 53),
             f"--seq {2 ** 53} is outside 1.."),
            ("key folder with another key's minisign.pub",
             ["release", "--key", split, "--out", self.host, "--release-seq", "6",
              "--release-id", "r6", "--from", other], "does not verify what minisign.key"),
        ]
        before = snapshot(self.host)
        for name, argv, said in cases:
            with self.subTest(name):
                refused = run(*argv)
                self.assertEqual(refused.returncode, 1, refused.stderr)
                self.assertIn(said, refused.stderr)
                # One line, in the tool's own words: no traceback, no command line.
                self.assertEqual(refused.stderr.count("\n"), 1, refused.stderr)
                self.assertNotIn("zav-publish-sign-", refused.stderr)
                self.assertEqual(snapshot(self.host), before)

        # What is accepted: the next seq with shared objects, the longest
        # lifetime, a release published again with the same bytes.
        done = run(*publish("--lifetime", str(31 * 86400)))
        self.assertEqual(done.returncode, 0, done.stderr)
        # Written through temporary files, yet readable by the web server as a
        # plain create would leave them.
        for path, (kind, mode, _) in snapshot(self.host).items():
            with self.subTest(path=path):
                self.assertEqual(mode, 0o644 if kind == stat.S_IFREG else 0o755)
        again = release("r7", other, "--created", "1700000000")
        self.assertEqual(run(*again).returncode, 0)
        kept = snapshot(self.host)
        done = run(*again)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(snapshot(self.host), kept)

        # An object on the host that is not the file its name promises stays
        # as it is, and the release that needs it is refused.
        damaged = os.path.join(self.host, tool.object_relpath(sha256_of(
            os.path.join(src, "Game.exe"))))
        with open(damaged, "wb") as f:
            f.write(b"M")
        kept = snapshot(self.host)
        refused = run(*release("r8", src))
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn("restore the host's objects folder", refused.stderr)
        self.assertEqual(snapshot(self.host), kept)

    def test_an_unreadable_source_is_refused_in_one_line(self):
        # Run as an account that may not read them: root reads everything.
        os.chmod(self.base, 0o755)
        os.makedirs(self.host)
        for folder in (self.key, self.host):
            for path in [folder] + [os.path.join(folder, n) for n in os.listdir(folder)]:
                os.chown(path, 65534, 65534)
        file_kept = self.source("file-kept", {"Game.exe": "MZ", "secret.pak": "s"})
        os.chmod(os.path.join(file_kept, "secret.pak"), 0o600)
        folder_kept = self.source("folder-kept", {"Game.exe": "MZ", "locked/a.pak": "a"})
        os.chmod(os.path.join(folder_kept, "locked"), 0o700)
        # That account runs a copy it can read: the checkout may lie in a
        # folder only its owner enters.
        tool = shutil.copy(TOOL, os.path.join(self.base, "zav_publish.py"))
        os.chmod(tool, 0o644)
        for name, folder, path in (("file", file_kept, "secret.pak"),
                                   ("folder", folder_kept, "locked")):
            with self.subTest(name):
                refused = subprocess.run(
                    ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                     sys.executable, tool, "publish", "--key", self.key, "--out", self.host,
                     "--channel", "live", "--seq", "1", "--release-id", "r1", "--from", folder],
                    stdin=subprocess.DEVNULL, capture_output=True, text=True)
                self.assertEqual(refused.returncode, 1, refused.stderr)
                self.assertEqual(refused.stderr,
                                 f"zav_publish.py: {os.path.join(folder, path)}: Permission "
                                 "denied; make it readable by this account or take it out of "
                                 "the source folder\n")
                self.assertEqual(os.listdir(self.host), [])

    def test_a_password_protected_key_signs_with_its_password_file(self):
        folder = self.source("src", {"Game.exe": "MZ"})
        missing = run("release", "--key", self.protected, "--out", self.host, "--release-id", "r1",
                      "--release-seq", "1", "--from", folder, "--password-file",
                      self.wrong + ".none")
        self.assertEqual(missing.returncode, 1, missing.stderr)
        self.assertIn("pass a readable --password-file", missing.stderr)
        self.assertIsNone(snapshot(self.host))

        done = run("release", "--key", self.protected, "--out", self.host, "--release-id", "r1",
                   "--release-seq", "1", "--from", folder, "--password-file", self.password)
        self.assertEqual(done.returncode, 0, done.stderr)
        checked = subprocess.run(["minisign", "-V", "-p",
                                  os.path.join(self.protected, "minisign.pub"),
                                  "-m", os.path.join(self.host, "releases/r1/manifest.json")],
                                 capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stderr)


    def test_keygen_keeps_an_existing_key_and_never_leaves_it_unprotected_unasked(self):
        # A key made without a password stays as it is: --password-file is refused.
        sec = os.path.join(self.key, "minisign.key")
        kept = snapshot(self.key)
        refused = run("keygen", "--key", self.key, "--password-file", self.password)
        self.assertEqual(refused.returncode, 1, refused.stdout)
        self.assertEqual(refused.stderr,
                         f"zav_publish.py: {sec} already exists without a password and keygen "
                         f"keeps an existing key as it is; protect it with `minisign -C -s {sec}` "
                         "(a new pair would replace the key players trust; --force makes one)\n")
        self.assertEqual(snapshot(self.key), kept)
        # A protected one is kept and said to be protected; a lone secret key is
        # not replaced by a new pair.
        again = run("keygen", "--key", self.protected, "--password-file", self.password)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertTrue(json.loads(again.stdout)["protected"])
        # ... but not with another password, which would not sign.
        wrong = run("keygen", "--key", self.protected, "--password-file", self.wrong)
        self.assertEqual(wrong.returncode, 1, wrong.stdout)
        self.assertIn("Wrong password for that key); check the password in --password-file",
                      wrong.stderr)
        self.assertEqual(wrong.stderr.count("\n"), 1, wrong.stderr)
        # A minisign.pub that is not a key is named, in one line.
        pub = os.path.join(self.key, "minisign.pub")
        with open(pub, "w") as f:
            f.write(kept["minisign.pub"][2].decode().splitlines()[0] + "\n")
        cut = run("keygen", "--key", self.key)
        self.assertEqual(cut.returncode, 1)
        self.assertEqual(cut.stderr,
                         f"zav_publish.py: {pub}: not a minisign public key; restore it from the "
                         "key's backup, or recreate it with `minisign -R`\n")
        # Half a pair is never completed by a new pair: a lone secret key, or
        # the public key players trust kept apart from its secret half.
        os.unlink(pub)
        lone = run("keygen", "--key", self.key)
        self.assertEqual(lone.returncode, 1)
        self.assertIn("has no minisign.pub beside it; recreate it with `minisign -R", lone.stderr)
        self.assertEqual(snapshot(self.key), {"minisign.key": kept["minisign.key"]})
        trusted = os.path.join(self.base, "trusted")
        os.makedirs(trusted)
        with open(os.path.join(trusted, "minisign.pub"), "wb") as f:
            f.write(kept["minisign.pub"][2])
        before = snapshot(trusted)
        for extra in ((), ("--password-file", self.password)):
            with self.subTest(extra=extra):
                alone = run("keygen", "--key", trusted, *extra)
                self.assertEqual(alone.returncode, 1, alone.stdout)
                self.assertEqual(alone.stderr.count("\n"), 1, alone.stderr)
                self.assertIn("minisign.pub has no minisign.key beside it", alone.stderr)
                self.assertEqual(snapshot(trusted), before)

    def test_a_failed_copy_takes_its_objects_away_and_names_the_file(self):
        src = self.source("src", {"Game.exe": "MZ", "data/a.pak": "a", "data/b.pak": "b",
                                  "z.pak": "z"})
        args = ["publish", "--key", self.key, "--out", self.host, "--channel", "live", "--seq",
                "1", "--release-id", "r1", "--from", src]
        # A source file changed once the run has hashed and signed it: the
        # objects copied before it go again.
        signing = tool.sign

        def sign_then_change(*a, **k):
            with open(os.path.join(src, "z.pak"), "a") as f:
                f.write("changed")
            return signing(*a, **k)

        tool.sign = sign_then_change
        try:
            code, _, err = run_here(*args)
        finally:
            tool.sign = signing
        self.assertEqual(code, 1)
        self.assertEqual(err, f"zav_publish.py: {os.path.join(src, 'z.pak')} changed while it "
                              "was published; publish the release again\n")
        self.assertIsNone(snapshot(self.host))

        # A full volume: its error names the file it was writing.
        flush = os.fsync
        full = [0]

        def fsync_on_a_full_volume(fd):
            full[0] += 1
            if full[0] == 3:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            return flush(fd)

        os.fsync = fsync_on_a_full_volume
        try:
            code, _, err = run_here(*args)
        finally:
            os.fsync = flush
        self.assertEqual(code, 1)
        third = sorted(sha256_of(os.path.join(src, p))
                       for p in ("Game.exe", "data/a.pak", "data/b.pak", "z.pak"))
        names = [os.path.join(self.host, tool.object_relpath(h)) for h in third]
        self.assertRegex(err, "^zav_publish.py: (" + "|".join(map(re.escape, names)) +
                         "): No space left on device; free space on the host's volume, then "
                         "run the same command again\n$")
        self.assertIsNone(snapshot(self.host))

        # Full at the last document, the pointer's signature: the channel gets
        # no pointer without it, and no temporary file stays.
        full[0] = 0

        def fsync_full_at(fd):
            full[0] += 1
            if full[0] == 8:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            return flush(fd)

        os.fsync = fsync_full_at
        try:
            code, _, err = run_here(*args)
        finally:
            os.fsync = flush
        self.assertEqual(code, 1)
        pointer = os.path.join(self.host, "channels", "live.json")
        self.assertEqual(err, f"zav_publish.py: {pointer}.minisig: No space left on device; free "
                              "space on the host's volume, then run the same command again\n")
        documents = [path for path, (kind, _, _) in snapshot(self.host).items()
                     if kind == stat.S_IFREG and not path.startswith("objects" + os.sep)]
        self.assertEqual(documents, [])
        code, _, err = run_here(*args)
        self.assertEqual(code, 0, err)

        # A host folder the full volume has no room for: named, with the remedy.
        made = os.makedirs
        new_host = os.path.join(self.base, "new-host")

        def makedirs_on_a_full_volume(name, *a, **k):
            if name == new_host:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            return made(name, *a, **k)

        os.makedirs = makedirs_on_a_full_volume
        try:
            code, _, err = run_here("channel", "--key", self.key, "--out", new_host, "--channel",
                                    "live", "--seq", "1", "--release-id", "r1")
        finally:
            os.makedirs = made
        self.assertEqual(code, 1)
        self.assertEqual(err, f"zav_publish.py: {new_host}: No space left on device; free space "
                              "on the host's volume, then run the same command again\n")

    def test_a_source_that_grows_while_it_is_read_is_never_published(self):
        """The tool reads a file twice: to hash it, and to copy it. Whenever it
        grows, the host keeps serving the release before it, whole; run again
        once the file is complete, it serves a release whose every object is
        the file its manifest names."""
        chunk = tool.CHUNK_BYTES
        old = self.source("old", {"Game.exe": "MZ"})
        self.assertEqual(self.publish(1, old).returncode, 0)
        cases = [(size, read_pass, read)
                 for size in (0, 1, chunk, 3 * chunk + 5)
                 for read_pass, read in (("hash", 1), ("hash", 2), ("copy", 1), ("copy", 2))
                 if read <= size // chunk + 1]
        real_open, real_read = os.open, os.read
        for seq, (size, read_pass, read) in enumerate(cases, start=2):
            with self.subTest(size=size, read_pass=read_pass, read=read):
                src = self.source(f"src-{seq}", {"Game.exe": "MZ"})
                big = os.path.join(src, "data.pak")
                with open(big, "wb") as f:
                    f.write(os.urandom(size))
                opened, reads = [], [0]

                def open_counted(path, *a, **k):
                    fd = real_open(path, *a, **k)
                    if path == big:
                        opened.append(fd)
                        reads[0] = 0
                    return fd

                def read_growing(fd, n):
                    # Another writer appends just before the read-th read of the pass.
                    if opened and fd == opened[-1]:
                        reads[0] += 1
                        if len(opened) == (1 if read_pass == "hash" else 2) and \
                                reads[0] == read:
                            with open(big, "ab") as f:
                                f.write(b"more")
                    return real_read(fd, n)

                before = snapshot(self.host)
                os.open, os.read = open_counted, read_growing
                try:
                    code, _, err = run_here("publish", "--key", self.key, "--out", self.host,
                                            "--channel", "live", "--seq", str(seq),
                                            "--release-id", f"r{seq}", "--from", src)
                finally:
                    os.open, os.read = real_open, real_read
                self.assertEqual(code, 1)
                self.assertEqual(err, f"zav_publish.py: {big} changed while it was published; "
                                      "publish the release again\n")
                self.assertEqual(snapshot(self.host), before)
        # Complete now, the same command publishes it.
        done = self.publish(seq, src, release_id=f"r{seq}")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.host, "releases", f"r{seq}", "manifest.json")) as f:
            files = json.load(f)["files"]
        for f in files:
            obj = os.path.join(self.host, tool.object_relpath(f["sha256"]))
            self.assertEqual((sha256_of(obj), os.path.getsize(obj)), (f["sha256"], f["size"]))
        self.assertEqual(sorted(f["size"] for f in files), [2, 3 * chunk + 5 + 4])

    def test_a_launcher_release_carries_the_builds_own_seq(self):
        entry = "Tarvenholt Launcher.exe"

        def launcher(seq, release_id, files, *extra):
            return run("publish", "--key", self.key, "--out", self.host, "--channel",
                       "launcher-live", "--seq", str(seq), "--release-id", release_id,
                       "--from", self.source(f"src-{release_id}-{seq}", files), *extra)

        refusals = [
            ("another --release-seq", ("launcher-9", {entry: launcher_build(9)},
                                       "--release-seq", "10"),
             "release launcher-9: --release-seq 10 is not the build_seq 9 of"),
            ("an unversioned build", ("launcher-0", {entry: launcher_build(0)}),
             "build_seq 0 is outside 1.."),
            ("a file that does not run", ("launcher-1", {entry: "MZ"}), "Exec format error"),
            ("a build that fails its self-check",
             ("launcher-2", {entry: "#!/bin/sh\necho 'WebView2 runtime: missing' >&2\nexit 1\n"}),
             "--self-check exited with 1 (WebView2 runtime: missing)"),
            ("no identity line", ("launcher-3", {entry: "#!/bin/sh\necho hello\n"}),
             "--self-check printed no identity line"),
        ]
        for name, (release_id, files, *extra), said in refusals:
            with self.subTest(name):
                refused = launcher(1, release_id, files, *extra)
                self.assertEqual(refused.returncode, 1, refused.stdout)
                self.assertIn(said, refused.stderr)
                self.assertEqual(refused.stderr.count("\n"), 1, refused.stderr)
                self.assertFalse(os.path.lexists(self.host), snapshot(self.host))

        # The guide's steps: build 9 at seq 9, its pointer re-signed at 10,
        # then build 10 at seq 11; each release's seq is its build's.
        self.assertEqual(launcher(9, "launcher-9", {entry: launcher_build(9)}).returncode, 0)
        moved = run("channel", "--key", self.key, "--out", self.host, "--channel",
                    "launcher-live", "--seq", "10", "--release-id", "launcher-9")
        self.assertEqual(moved.returncode, 0, moved.stderr)
        done = launcher(11, "launcher-10", {entry: launcher_build(10)})
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.host, "channels", "launcher-live.json")) as f:
            pointer = json.load(f)
        self.assertEqual((pointer["seq"], pointer["release_id"], pointer["release_seq"]),
                         (11, "launcher-10", 10))
        built = os.environ.get("ZAV_LAUNCHER")
        if built:
            # The launcher build itself answers: this tree's is build 8.
            with open(built, "rb") as f:
                image = f.read()
            folder = os.path.join(self.base, "real")
            os.makedirs(folder)
            with open(os.path.join(folder, entry), "wb") as f:
                f.write(image)
            done = run("release", "--key", self.key, "--out", self.host, "--release-id",
                       "launcher-8", "--release-seq", "8", "--from", folder)
            self.assertEqual(done.returncode, 0, done.stderr)
            refused = run("release", "--key", self.key, "--out", self.host, "--release-id",
                          "launcher-8b", "--release-seq", "12", "--from", folder)
            self.assertEqual(refused.returncode, 1, refused.stdout)
            self.assertIn("--release-seq 12 is not the build_seq 8", refused.stderr)

    def test_distribution_urls_are_the_launchers_own(self):
        """The table the launcher's distribution tests run."""
        with open(URL_CASES, encoding="utf-8") as f:
            cases = json.load(f)
        rows = [(c["url"], "--base-url", c["refused"]) for c in cases["base_url"]]
        rows += [(c["url"], "--website-url", c["refused"]) for c in cases["website_url"]]
        package = os.path.join(self.base, "package")
        for url, option, refused in rows:
            with self.subTest(option=option, url=url):
                args = ["distribution", "--key", self.key, "--package", package, "--channel",
                        "live", "--client-args", "a", "--base-url", "https://h.example/"]
                code, _, err = run_here(*args, option, url)
                if refused:
                    self.assertEqual(code, 1, err)
                    said = f"zav_publish.py: {option} {tool.quoted(url)}: "
                    self.assertTrue(err.startswith(said), err)
                    if option == "--base-url":
                        self.assertIn(f": {refused}; a launcher takes", err)
                    self.assertEqual(err.count("\n"), 1, err)
                    self.assertFalse(os.path.lexists(package))
                else:
                    self.assertEqual(code, 0, err)
                    shutil.rmtree(package)

    def test_the_host_holds_only_what_it_serves_and_ids_show_escaped(self):
        src = self.source("src", {"Game.exe": "MZ"})
        done = self.publish(1, src)
        self.assertEqual(done.returncode, 0, done.stderr)
        # The run's lock is gone with it: nothing but the served tree stays.
        self.assertEqual(sorted(os.listdir(self.host)), ["channels", "objects", "releases"])
        refused = self.publish(2, src, release_id="1.0\n")
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stderr.count("\n"), 1, refused.stderr)
        self.assertIn('release id "1.0\\n" breaks', refused.stderr)

    def test_distribution_json_is_written_as_a_launcher_reads_it(self):
        package = os.path.join(self.base, "package")
        made = run("distribution", "--key", self.key, "--package", package, "--base-url",
                   "https://releases.example.com", "--channel", "live", "--client-args",
                   "play.example.com  7000", "--website-url", "https://example.com/")
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(os.path.join(self.key, "minisign.pub")) as f:
            key_text = f.read()
        with open(os.path.join(package, "distribution.json")) as f:
            self.assertEqual(json.load(f), {
                "base_url": "https://releases.example.com/", "channel": "live",
                "public_key": key_text, "client_args": ["play.example.com", "7000"],
                "website_url": "https://example.com/"})
        launcher = os.environ.get("ZAV_LAUNCHER")
        if launcher:
            # The launcher itself reads it: --self-check beside it answers.
            shutil.copy(launcher, os.path.join(package, "Tarvenholt Launcher.exe"))
            checked = subprocess.run([os.path.join(package, "Tarvenholt Launcher.exe"),
                                      "--self-check"], capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stderr)
            self.assertIn('"signature_pinned":true', checked.stdout)
        for argv, said in (
                (["--base-url", "http://releases.example.com/", "--channel", "live"], "https://"),
                (["--base-url", "https://user@h/", "--channel", "live"], "no credentials"),
                (["--base-url", "https://h/", "--channel", "longlive"], "at most 7"),
                (["--base-url", "https://h/", "--channel", "con"], "reserved device name"),
                (["--base-url", "https://h/", "--channel", "live", "--website-url",
                  "https://example.com/news"], "origin only")):
            with self.subTest(argv=argv):
                refused = run("distribution", "--key", self.key, "--package",
                              os.path.join(self.base, "refused"), "--client-args", "a", *argv)
                self.assertEqual(refused.returncode, 1, refused.stdout)
                self.assertIn(said, refused.stderr)
                self.assertFalse(os.path.lexists(os.path.join(self.base, "refused")))


class InterruptedPublishTest(unittest.TestCase):
    """A publish cut short anywhere, then the same command again: the host
    ends serving the new release, as a launcher checks it."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="zav-publish-cut-")
        self.base = self.dir.name
        self.key = os.path.join(self.base, "key")
        self.pub = os.path.join(self.key, "minisign.pub")
        self.assertEqual(run_here("keygen", "--key", self.key)[0], 0)
        self.old = self.source("src-1.0", {"Game.exe": "MZ 1.0", "data/world.pak": "world"})
        self.new = self.source("src-1.1", {"Game.exe": "MZ 1.1", "data/world.pak": "world",
                                           "data/music.ogg": "music"})
        # The host players use: release 1.0 on seq 1.
        self.baseline = os.path.join(self.base, "baseline")
        code, _, err = run_here(*self.publish_args(self.baseline, "1.0", 1, self.old))
        self.assertEqual(code, 0, err)

    def tearDown(self):
        self.dir.cleanup()

    def source(self, name, files):
        folder = os.path.join(self.base, name)
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
            with open(os.path.join(folder, path), "w") as f:
                f.write(text)
        return folder

    def publish_args(self, host, release_id, seq, folder):
        return ["publish", "--key", self.key, "--out", host, "--channel", "live", "--seq",
                str(seq), "--release-id", release_id, "--from", folder]

    def host_copy(self, name):
        host = os.path.join(self.base, name)
        shutil.copytree(self.baseline, host)
        return host

    def assert_serves(self, host, release_id, folder):
        """What a launcher checks: the pointer's signature, the manifest's hash
        and signature, and every object; and no temporary left behind."""
        pointer = os.path.join(host, "channels", "live.json")
        comment = verified_comment(self.pub, pointer)
        self.assertIsNotNone(comment, "the pointer's signature does not verify")
        with open(pointer, "rb") as f:
            record = json.loads(f.read())
        self.assertEqual(comment, f"zav/1 channel live {record['seq']} {sha256_of(pointer)}")
        self.assertEqual(record["release_id"], release_id)
        manifest = os.path.join(host, "releases", release_id, "manifest.json")
        self.assertEqual(sha256_of(manifest), record["manifest_sha256"])
        self.assertEqual(os.path.getsize(manifest), record["manifest_size"])
        comment = verified_comment(self.pub, manifest)
        self.assertEqual(comment, f"zav/1 manifest {release_id} {record['release_seq']} "
                                  f"{sha256_of(manifest)}")
        with open(manifest, "rb") as f:
            files = json.loads(f.read())["files"]
        self.assertEqual(sorted(f["path"] for f in files),
                         sorted(os.path.relpath(os.path.join(d, n), folder)
                                for d, _, names in os.walk(folder) for n in names))
        for f in files:
            obj = os.path.join(host, tool.object_relpath(f["sha256"]))
            self.assertEqual(sha256_of(obj), f["sha256"], f["path"])
        left = [os.path.join(d, n) for d, _, names in os.walk(host) for n in names
                if n.endswith(".tmp")]
        self.assertEqual(left, [])

    def test_a_publish_killed_at_any_flush_or_rename_is_finished_by_the_same_command(self):
        status, steps = killed_in_fork(0, *self.publish_args(self.host_copy("count"), "1.1", 2,
                                                              self.new))
        self.assertEqual(status, 0)
        # Two new objects, the manifest and the pointer, each with a signature:
        # a flush and a rename each.
        self.assertEqual(steps, 12)
        for point in range(1, steps + 1):
            with self.subTest(point=point):
                host = self.host_copy(f"host-{point}")
                args = self.publish_args(host, "1.1", 2, self.new)
                status, _ = killed_in_fork(point, *args)
                self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == 9, status)
                code, _, err = run_here(*args)
                self.assertEqual(code, 0, err)
                self.assert_serves(host, "1.1", self.new)

    def test_a_release_killed_before_its_signature_is_not_pointed_at_and_is_finished(self):
        host = self.host_copy("host")
        release = ["release", "--key", self.key, "--out", host, "--release-id", "1.1",
                   "--release-seq", "2", "--from", self.new]
        channel = ["channel", "--key", self.key, "--out", host, "--channel", "live", "--seq",
                   "2", "--release-id", "1.1"]
        # The last rename: the signature's, after the manifest landed.
        status, _ = killed_in_fork(8, *release)
        self.assertTrue(os.WIFSIGNALED(status), status)
        self.assertTrue(os.path.exists(os.path.join(host, "releases/1.1/manifest.json")))
        self.assertFalse(os.path.exists(os.path.join(host, "releases/1.1/manifest.json.minisig")))
        code, _, err = run_here(*channel)
        self.assertEqual(code, 1, err)
        self.assertIn("release 1.1 is not published: its manifest has no valid signature", err)
        code, out, err = run_here(*release)
        self.assertEqual(code, 0, err)
        created = json.loads(out)["created_unix"]
        code, _, err = run_here(*channel)
        self.assertEqual(code, 0, err)
        self.assert_serves(host, "1.1", self.new)
        # Published now: the same command keeps the time it was published with,
        # other files under the same id are refused.
        code, out, err = run_here(*release)
        self.assertEqual(code, 0, err)
        self.assertEqual(json.loads(out)["created_unix"], created)
        code, _, err = run_here("release", "--key", self.key, "--out", host, "--release-id",
                                "1.1", "--release-seq", "2", "--from", self.old)
        self.assertEqual(code, 1)
        self.assertIn("already published with other bytes", err)

    def test_a_second_run_on_the_host_is_refused_while_the_first_holds_its_lock(self):
        host = self.host_copy("host")
        first = interrupted("stall", 1, *self.publish_args(host, "1.1", 2, self.new),
                            stdin=subprocess.PIPE)
        self.assertEqual(first.stderr.readline(), "stalled\n")
        rival = self.source("src-rival", {"Game.exe": "MZ rival"})
        kept = snapshot(host)
        code, _, err = run_here(*self.publish_args(host, "1.1", 2, rival))
        self.assertEqual(code, 1, err)
        self.assertIn(f"{os.path.join(host, '.zav-publish.lock')} is held by another "
                      "zav_publish.py run", err)
        self.assertEqual(snapshot(host), kept)
        _, err = first.communicate("go\n")
        self.assertEqual(first.returncode, 0, err)
        self.assert_serves(host, "1.1", self.new)
        code, _, err = run_here(*self.publish_args(host, "1.1", 3, rival))
        self.assertEqual(code, 1)
        self.assertIn("already published with other bytes", err)

    def test_the_host_inside_the_source_is_refused_and_the_source_inside_the_host_is_not(self):
        inside = os.path.join(self.new, "host")
        code, _, err = run_here(*self.publish_args(inside, "1.1", 1, self.new))
        self.assertEqual(code, 1, err)
        self.assertIn("is inside --from", err)
        self.assertFalse(os.path.lexists(inside))
        host = os.path.join(self.base, "outer")
        source = self.source(os.path.join("outer", "src"), {"Game.exe": "MZ"})
        for release_id, seq in (("1.0", 1), ("1.1", 2)):
            code, _, err = run_here(*self.publish_args(host, release_id, seq, source))
            self.assertEqual(code, 0, err)
        self.assert_serves(host, "1.1", source)


if __name__ == "__main__":
    unittest.main()
