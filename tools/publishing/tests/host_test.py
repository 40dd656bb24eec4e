"""The host under runs cut short, and under two runs at once."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import (TOOL, interrupted, killed_in_fork, run_here, sha256_of, snapshot,
                     verified_comment)
from publishing.host import object_relpath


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
            obj = os.path.join(host, object_relpath(f["sha256"]))
            self.assertEqual(sha256_of(obj), f["sha256"], f["path"])
        left = [os.path.join(d, n) for d, _, names in os.walk(host) for n in names
                if n.endswith(".tmp")]
        self.assertEqual(left, [])

    def test_a_publish_killed_at_any_flush_or_rename_is_finished_by_the_same_command(self):
        status, steps = killed_in_fork(0, *self.publish_args(self.host_copy("count"), "1.1", 2,
                                                              self.new))
        self.assertEqual(status, 0)
        # Two new objects renamed, one flush of the host's volume, then the
        # manifest and the pointer renamed, each with its signature and a flush
        # of its folder.
        self.assertEqual(steps, 9)
        for point in range(1, steps + 1):
            with self.subTest(point=point):
                host = self.host_copy(f"host-{point}")
                args = self.publish_args(host, "1.1", 2, self.new)
                status, _ = killed_in_fork(point, *args)
                self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == 9, status)
                if point == steps:
                    # Only the pointer's folder flush was left: it is published.
                    self.assert_serves(host, "1.1", self.new)
                    continue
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
        status, _ = killed_in_fork(5, *release)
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


class FlushTest(unittest.TestCase):
    """A release's flushes, counted by the preloaded counter where the C
    library makes them: as many for thousands of files as for one."""

    def test_a_release_flushes_the_host_once_then_each_document_folder(self):
        counter = os.environ.get("ZAV_COUNT_FLUSHES")
        if not counter:
            self.skipTest("ZAV_COUNT_FLUSHES names no count_flushes library to preload")
        with tempfile.TemporaryDirectory(prefix="zav-publish-flush-") as base:
            key = os.path.join(base, "key")
            self.assertEqual(run_here("keygen", "--key", key)[0], 0)
            for count in (1, 500):
                with self.subTest(files=count):
                    source = os.path.join(base, f"src-{count}")
                    os.makedirs(os.path.join(source, "data"))
                    with open(os.path.join(source, "Game.exe"), "w") as f:
                        f.write("MZ")
                    for i in range(count):
                        with open(os.path.join(source, "data", f"{i}.pak"), "wb") as f:
                            f.write(i.to_bytes(4, "big") * 1024)
                    host = os.path.join(base, f"host-{count}")
                    log = os.path.join(base, f"flushes-{count}")
                    env = dict(os.environ, LD_PRELOAD=counter, ZAV_PRELOAD_FLUSH_OUT=log)
                    done = subprocess.run(
                        [sys.executable, TOOL, "publish", "--key", key, "--out", host,
                         "--channel", "live", "--seq", "1", "--release-id", "1.0", "--from",
                         source], env=env, capture_output=True, text=True)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(json.loads(done.stdout)["files"], count + 1)
                    with open(log) as f:
                        flushes = [line.split(" ", 1)[1].rstrip("\n") for line in f]
                    # The counter acted: the keygen above ran without it, minisign
                    # flushes nothing, so every line is the tool's.
                    self.assertEqual(flushes, [
                        f"syncfs {host}",
                        f"fsync {os.path.join(host, 'releases', '1.0')}",
                        f"fsync {os.path.join(host, 'channels')}",
                    ])


if __name__ == "__main__":
    unittest.main()
