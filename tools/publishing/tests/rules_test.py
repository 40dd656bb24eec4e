"""The launcher's name and path rules and limits, as the release library
applies them, and each refusal before anything lands."""

import json
import os
import tempfile
import unittest

from support import RULE_CASES, launcher_build, run_here, sign_build, snapshot
from publishing import limits as tool_limits
from publishing import rules


class RuleTableTest(unittest.TestCase):
    """The release library's tests run the same table (zav-release/tests/path_test.cpp)."""

    def test_names_and_paths_follow_the_release_library(self):
        with open(RULE_CASES, encoding="utf-8") as f:
            cases = json.load(f)
        for c in cases["release_path"]:
            with self.subTest(path=c["path"]):
                self.assertEqual(rules.path_fault(c["path"]), c["refused"])
        for c in cases["case_folding"]:
            with self.subTest(paths=c["paths"]):
                found = rules.case_collision(c["paths"])
                self.assertEqual(list(found) if found else None, c["collision"])
        for name in cases["release_id"]["accept"]:
            with self.subTest(release_id=name):
                self.assertIsNone(rules.release_id_fault(name))
        for c in cases["release_id"]["refuse"]:
            with self.subTest(release_id=c["id"]):
                self.assertEqual(rules.release_id_fault(c["id"]), c["refused"])
        for name in cases["channel"]["accept"]:
            with self.subTest(channel=name):
                self.assertTrue(rules.is_channel_name(name))
        for name in cases["channel"]["refuse"]:
            with self.subTest(channel=name):
                self.assertFalse(rules.is_channel_name(name))
        limits = cases["limits"]
        for name, value in (("release_path_bytes", tool_limits.MAX_PATH_BYTES),
                            ("release_path_segments", tool_limits.MAX_PATH_SEGMENTS),
                            ("release_segment_bytes", tool_limits.MAX_SEGMENT_BYTES),
                            ("manifest_bytes", tool_limits.MAX_MANIFEST_BYTES),
                            ("manifest_files", tool_limits.MAX_MANIFEST_FILES),
                            ("file_bytes", tool_limits.MAX_FILE_BYTES),
                            ("total_bytes", tool_limits.MAX_TOTAL_BYTES),
                            ("seq", tool_limits.MAX_SEQ),
                            ("pointer_lifetime_secs", tool_limits.MAX_POINTER_LIFETIME),
                            ("pointer_clock_skew_secs", tool_limits.POINTER_CLOCK_SKEW),
                            ("launcher_revision", tool_limits.LAUNCHER_REVISION),
                            ("platform", tool_limits.PLATFORM),
                            ("launcher_release_prefix", tool_limits.LAUNCHER_PREFIX),
                            ("launcher_entry", tool_limits.LAUNCHER_ENTRY),
                            ("launcher_file_bytes", tool_limits.MAX_LAUNCHER_FILE_BYTES)):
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
                    refused(f"release id {rules.quoted(c['id'])} breaks the launcher's rule "
                            f"({c['refused']}", release_id=c["id"])
            for name in cases["channel"]["refuse"]:
                with self.subTest(channel=name):
                    refused(f"channel {rules.quoted(name)} does not match", channel=name)
            for c in (c for c in cases["release_path"] if c["refused"]):
                path = c["path"]
                said = f"{rules.quoted(path)}: {c['refused']}"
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
                        self.assertIn(rules.quoted(path), err)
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
            build = source({entry: launcher_build(9)})
            sign_build(os.path.join(build, entry))
            code, _, err = run_here("publish", "--key", key, "--out", host, "--channel",
                                    "launcher-live", "--seq", "1", "--release-id", "launcher-9",
                                    "--from", build)
            self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
