"""A launcher release carries the build's own seq, read from the build as a
launcher reads it."""

import json
import os
import unittest

from support import PublisherCase, launcher_build, run, snapshot


class LauncherBuildTest(PublisherCase):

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


if __name__ == "__main__":
    unittest.main()
