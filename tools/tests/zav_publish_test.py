#!/usr/bin/env python3
"""The publishing tool: the launcher's rules on names and paths as the release
library applies them, its refusals of what no launcher accepts (each leaving
the host byte for byte as it was), and a password-protected key. Runs the tool
as a process with the real minisign."""

import importlib.util
import json
import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "zav_publish.py")
RULE_CASES = os.path.join(HERE, "..", "..", "zav-release", "tests", "release_rule_cases.json")

_spec = importlib.util.spec_from_file_location("zav_publish_tool", TOOL)
tool = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tool)
os.umask(0o022)


def run(*args, stdin=subprocess.DEVNULL):
    return subprocess.run([sys.executable, TOOL, *args], stdin=stdin, capture_output=True,
                          text=True)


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
        for kind, check in (("release_id", tool.is_release_id), ("channel", tool.is_channel_name)):
            for name in cases[kind]["accept"]:
                with self.subTest(kind=kind, name=name):
                    self.assertTrue(check(name))
            for name in cases[kind]["refuse"]:
                with self.subTest(kind=kind, name=name):
                    self.assertFalse(check(name))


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
            ("seq above 2^53-1", publish(seq=2 ** 53), "outside 1.."),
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
        damaged = os.path.join(self.host, tool.object_relpath(tool.sha256_file(
            os.path.join(src, "Game.exe"))))
        with open(damaged, "wb") as f:
            f.write(b"M")
        kept = snapshot(self.host)
        refused = run(*release("r8", src))
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn("restore the host's objects folder", refused.stderr)
        self.assertEqual(snapshot(self.host), kept)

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


if __name__ == "__main__":
    unittest.main()
