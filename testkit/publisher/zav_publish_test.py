#!/usr/bin/env python3
"""The publishing tool refuses, before writing anything, what no launcher
accepts, and signs with a password-protected key. Runs the tool as a process
with the real minisign."""

import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zav_publish.py")


def run(*args, stdin=subprocess.DEVNULL):
    return subprocess.run([sys.executable, TOOL, *args], stdin=stdin, capture_output=True,
                          text=True)


def tree(root):
    """Every path below root, links included, as a sorted list."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            found.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(found)


class PublishTest(unittest.TestCase):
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

    def publish(self, seq, folder, *extra, key=None):
        return run("publish", "--key", key or self.key, "--out", self.host, "--channel", "live",
                   "--seq", str(seq), "--release-id", f"r{seq}", "--from", folder, *extra)

    def test_a_source_no_launcher_installs_is_refused_and_nothing_is_written(self):
        game = {"Game.exe": "MZ"}
        cases = [
            ("reserved device name", {**game, "aux.dat": "x"}, (), "reserved device name"),
            ("device name in a folder", {**game, "lpt1/save.dat": "x"}, (),
             "reserved device name"),
            ("trailing dot", {**game, "notes.": "x"}, (), "ends with '.' or space"),
            ("outside the characters", {**game, "a+b.dat": "x"}, (), "character outside"),
            ("file names in two cases", {**game, "Readme.txt": "a", "README.txt": "b"}, (),
             "differ only in letter case"),
            ("folder in two cases", {**game, "Data/a.pak": "a", "data/b.pak": "b"}, (),
             "two letter cases"),
            ("one name as file and folder", {**game, "Maps": "a", "maps/b.map": "b"}, (),
             "as a file and a folder"),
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
                self.assertFalse(os.path.exists(self.host), tree(self.host))

    def test_a_pointer_no_launcher_accepts_is_refused(self):
        folder = self.source("src", {"Game.exe": "MZ"})
        first = self.publish(5, folder)
        self.assertEqual(first.returncode, 0, first.stderr)
        with open(os.path.join(self.host, "channels/live.json"), "rb") as f:
            published = f.read()
        cases = [
            ("seq below the published one", 4, [], "below the published seq 5"),
            ("expiry before the issue", 6, ["--issued", "2000000000", "--expires", "1999999999"],
             "is not after issued"),
            ("expiry at the issue", 6, ["--issued", "2000000000", "--expires", "2000000000"],
             "is not after issued"),
            ("lifetime over 31 days", 6, ["--lifetime", str(31 * 86400 + 1)], "is over"),
        ]
        for name, seq, extra, said in cases:
            with self.subTest(name):
                before = tree(self.host)
                refused = self.publish(seq, folder, *extra)
                self.assertEqual(refused.returncode, 1, refused.stderr)
                self.assertIn(said, refused.stderr)
                self.assertEqual(tree(self.host), before)
                with open(os.path.join(self.host, "channels/live.json"), "rb") as f:
                    self.assertEqual(f.read(), published)
        # Limits a launcher accepts, and a rollback published on purpose.
        for seq, extra in [(5, ["--lifetime", str(31 * 86400)]), (6, ["--lifetime", "1"]),
                           (3, ["--variant", "seq-below"])]:
            with self.subTest(seq=seq, extra=extra):
                done = self.publish(seq, folder, *extra)
                self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_password_protected_key_signs_with_its_password_file_only(self):
        password = os.path.join(self.base, "password")
        with open(password, "w") as f:
            f.write("correct horse\n")
        key = os.path.join(self.base, "protected")
        made = run("keygen", "--key", key, "--password-file", password)
        self.assertEqual(made.returncode, 0, made.stderr)
        folder = self.source("src", {"Game.exe": "MZ"})

        # Each unlock costs minisign a memory-hard key derivation: one wrong
        # password and one signature (release only: the manifest) are enough.
        def release(*extra):
            return run("release", "--key", key, "--out", self.host, "--release-id", "r1",
                       "--release-seq", "1", "--from", folder, *extra)

        wrong = os.path.join(self.base, "wrong")
        with open(wrong, "w") as f:
            f.write("battery staple\n")
        for name, extra, said in [("no password", [], "password-protected"),
                                  ("wrong password", ["--password-file", wrong], "failed"),
                                  ("missing file", ["--password-file", wrong + ".none"],
                                   "pass a readable --password-file")]:
            with self.subTest(name):
                refused = release(*extra)
                self.assertEqual(refused.returncode, 1, refused.stderr)
                self.assertIn(said, refused.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.host, "releases/r1/manifest.json.minisig")))

        done = release("--password-file", password)
        self.assertEqual(done.returncode, 0, done.stderr)
        checked = subprocess.run(["minisign", "-V", "-p", os.path.join(key, "minisign.pub"),
                                  "-m", os.path.join(self.host, "releases/r1/manifest.json")],
                                 capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stderr)


if __name__ == "__main__":
    unittest.main()
