"""A launcher release: the build's own seq read from it as a launcher reads
it, and nothing published that every launcher refuses to stage: a build
without its signature, or one whose --self-check a launcher does not take."""

import json
import os
import shutil
import subprocess
import time
import unittest

from support import PublisherCase, launcher_build, run, sign_build, snapshot

ENTRY = "Tarvenholt Launcher.exe"


def identity(line):
    return launcher_build(answer=f"printf '%s\\n' '{line}'")


class LauncherBuildTest(PublisherCase):

    def launcher(self, seq, release_id, files, *extra, signed=True, timestamp=True):
        folder = self.source(f"src-{release_id}-{seq}-{time.monotonic_ns()}", files)
        if signed and ENTRY in files:
            sign_build(os.path.join(folder, ENTRY), timestamp)
        return run("publish", "--key", self.key, "--out", self.host, "--channel",
                   "launcher-live", "--seq", str(seq), "--release-id", release_id,
                   "--from", folder, *extra)

    def assert_refused(self, refused, said, before):
        self.assertEqual(refused.returncode, 1, refused.stdout)
        self.assertIn(said, refused.stderr)
        self.assertEqual(refused.stderr.count("\n"), 1, refused.stderr)
        self.assertEqual(snapshot(self.host), before)

    def test_a_launcher_release_carries_the_builds_own_seq(self):
        refusals = [
            ("another --release-seq", ("launcher-9", {ENTRY: launcher_build(9)},
                                       "--release-seq", "10"),
             "release launcher-9: --release-seq 10 is not the build_seq 9 of"),
            ("an unversioned build", ("launcher-0", {ENTRY: launcher_build(0)}),
             "build_seq 0 is outside 1.."),
            ("a file that does not run", ("launcher-1", {ENTRY: "MZ"}), "Exec format error"),
            ("a build that fails its self-check",
             ("launcher-2", {ENTRY: launcher_build(
                 answer="echo 'WebView2 runtime: missing' >&2\nexit 1")}),
             "--self-check exited with 1 (WebView2 runtime: missing)"),
            ("no identity line", ("launcher-3", {ENTRY: launcher_build(answer="echo hello")}),
             "--self-check printed no identity line"),
        ]
        for name, (release_id, files, *extra), said in refusals:
            with self.subTest(name):
                self.assert_refused(self.launcher(1, release_id, files, *extra), said, None)

        # The guide's steps: build 9 at seq 9, its pointer re-signed at 10,
        # then build 10 at seq 11; each release's seq is its build's.
        done = self.launcher(9, "launcher-9", {ENTRY: launcher_build(9)})
        self.assertEqual(done.returncode, 0, done.stderr)
        moved = run("channel", "--key", self.key, "--out", self.host, "--channel",
                    "launcher-live", "--seq", "10", "--release-id", "launcher-9")
        self.assertEqual(moved.returncode, 0, moved.stderr)
        done = self.launcher(11, "launcher-10", {ENTRY: launcher_build(10)})
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.host, "channels", "launcher-live.json")) as f:
            pointer = json.load(f)
        self.assertEqual((pointer["seq"], pointer["release_id"], pointer["release_seq"]),
                         (11, "launcher-10", 10))

    def test_a_build_without_the_signature_a_launcher_checks_never_moves_the_pointer(self):
        done = self.launcher(9, "launcher-9", {ENTRY: launcher_build(9)})
        self.assertEqual(done.returncode, 0, done.stderr)
        remedy = ("so every launcher refuses to stage it; sign and timestamp the build as step 2 "
                  'of docs/publishing.md ("Sign and timestamp") says, then publish the signed file')
        changed = self.source("changed", {ENTRY: launcher_build(10)})
        path = os.path.join(changed, ENTRY)
        sign_build(path)
        with open(path, "r+b") as f:
            f.seek(1)
            f.write(b"?")  # a byte of the program, after it was signed
        cases = [
            ("unsigned", dict(signed=False), "launcher signature: WinVerifyTrust: 0x800B0100"),
            ("signed without a timestamp", dict(timestamp=False),
             "launcher signature: not timestamped"),
        ]
        before = snapshot(self.host)
        for name, how, said in cases:
            with self.subTest(name):
                refused = self.launcher(10, "launcher-10", {ENTRY: launcher_build(10)}, **how)
                self.assert_refused(refused, said, before)
                self.assertIn(remedy, refused.stderr)
        with self.subTest("changed after signing"):
            refused = run("publish", "--key", self.key, "--out", self.host, "--channel",
                          "launcher-live", "--seq", "10", "--release-id", "launcher-10",
                          "--from", changed)
            self.assert_refused(refused, "launcher signature: WinVerifyTrust: 0x80096010", before)

        built = os.environ.get("ZAV_LAUNCHER")
        if not built:
            return
        # The guide's own build, this tree's build 8: copied as it was built,
        # then signed as step 2 says.
        folder = os.path.join(self.base, "real")
        os.makedirs(folder)
        shutil.copy(built, os.path.join(folder, ENTRY))
        guide = ["publish", "--key", self.key, "--out", self.host, "--channel", "launcher-beta",
                 "--seq", "1", "--release-id", "launcher-8", "--from", folder]
        refused = run(*guide)
        self.assert_refused(refused, "launcher signature: WinVerifyTrust: 0x800B0100", before)
        self.assertIn(remedy, refused.stderr)
        sign_build(os.path.join(folder, ENTRY))
        done = run(*guide)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.host, "channels", "launcher-beta.json")) as f:
            self.assertEqual(json.load(f)["release_seq"], 8)
        refused = run("release", "--key", self.key, "--out", self.host, "--release-id",
                      "launcher-8b", "--release-seq", "12", "--from", folder)
        self.assertEqual(refused.returncode, 1, refused.stdout)
        self.assertIn("--release-seq 12 is not the build_seq 8", refused.stderr)

    def test_a_build_is_judged_as_a_launchers_own_check_judges_it(self):
        """Builds signed with the guide's tools, each published only when the
        launcher's own check of the same file takes it (the pins aside)."""
        checker = os.environ.get("ZAV_CHECK_SIGNATURE")
        if not checker:
            self.skipTest("ZAV_CHECK_SIGNATURE names no zav_check_signature to judge builds with")
        rows = [
            ("a chain without its root", dict(chain="ica"), "WinVerifyTrust: 0x800B010A"),
            ("a chain under a root it does not carry", dict(leaf="other-leaf"),
             "WinVerifyTrust: 0x800B010A"),
            ("a signer expired at the timestamp's time",
             dict(leaf="expired", tsa_time="20210601000000Z"), "WinVerifyTrust: 0x800B0101"),
            ("a signer expired, not timestamped", dict(leaf="expired", timestamp=False),
             "WinVerifyTrust: 0x800B0101"),
            ("a timestamp from an authority nobody trusts", dict(tsa_name="other-tsa"),
             "not timestamped"),
            ("a timestamp over other bytes", dict(tsa_over="other"), "not timestamped"),
            ("no signed attributes, a signature over other bytes",
             dict(attributes="none", changed=True), "WinVerifyTrust: 0x80096010"),
            ("signed attributes naming other bytes", dict(changed=True),
             "WinVerifyTrust: 0x80096010"),
            ("no signed attributes", dict(attributes="none"), "ok"),
            ("the guide's signature", {}, "ok"),
        ]
        before = snapshot(self.host)
        for seq, (name, how, verdict) in enumerate(rows, start=1):
            with self.subTest(name):
                folder = self.source(f"judged-{seq}", {ENTRY: launcher_build(seq)})
                path = os.path.join(folder, ENTRY)
                changed = how.pop("changed", False)
                sign_build(path, **how)
                if changed:
                    with open(path, "r+b") as f:
                        f.seek(1)
                        f.write(b"?")  # a byte of the program, after it was signed
                checked = subprocess.run([checker, path], capture_output=True, text=True)
                self.assertEqual(checked.stdout.strip(), verdict, checked.stderr)
                done = run("publish", "--key", self.key, "--out", self.host, "--channel",
                           "launcher-live", "--seq", str(seq), "--release-id", f"launcher-{seq}",
                           "--from", folder)
                if verdict == "ok":
                    self.assertEqual(done.returncode, 0, done.stderr)
                    before = snapshot(self.host)
                else:
                    self.assert_refused(done, f"launcher signature: {verdict}", before)
                    self.assertIn("so every launcher refuses to stage it", done.stderr)

    def test_the_self_check_is_read_as_a_launcher_reads_it(self):
        line = '{"build_seq":9,"revision":3,"version":"0.9.0","signature_pinned":true}'
        refusals = [
            ("build_seq alone", identity('{"build_seq":9}'), "printed no identity line"),
            ("the pin not enforced",
             identity('{"build_seq":9,"revision":3,"version":"0.9.0","signature_pinned":false}'),
             "does not enforce the signature pin"),
            ("the pin not named", identity('{"build_seq":9,"revision":3,"version":"0.9.0"}'),
             "does not enforce the signature pin"),
            ("build_seq twice", identity('{"build_seq":9,"build_seq":9,"revision":3,'
                                         '"version":"0.9.0","signature_pinned":true}'),
             "printed no identity line"),
            ("a build_seq as a fraction", identity(line.replace(":9,", ":9.0,")),
             "printed no identity line"),
            ("text after the object", identity(line + " x"), "printed no identity line"),
            ("another line first", launcher_build(answer=f"echo hello; echo '{line}'"),
             "printed no identity line"),
            # The line lies past the 16384 bytes a launcher reads (and the
            # build outlives the pipe's end).
            ("the line past what a launcher reads",
             launcher_build(answer=f"trap '' PIPE; printf '%16384s\\n' ''; echo '{line}'"),
             "printed no identity line"),
        ]
        for name, script, said in refusals:
            with self.subTest(name):
                refused = self.launcher(1, "launcher-9", {ENTRY: script})
                self.assert_refused(refused, said, None)
        # Blank lines, a carriage return, a key it does not know, a commit of null.
        taken = launcher_build(answer="printf ' \\n\\n%s\\r\\n' "
                               "'{\"build_seq\":9,\"revision\":3,\"version\":\"0.9.0\","
                               "\"commit\":null,\"new\":[{}],\"signature_pinned\":true}'")
        done = self.launcher(1, "launcher-9", {ENTRY: taken})
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_self_check_is_read_within_a_launchers_limits_and_ends_with_all_it_started(self):
        line = '{"build_seq":9,"revision":3,"version":"0.9.0","signature_pinned":true}'
        pid_file = os.path.join(self.base, "left.pid")
        started = f"sleep 600 & echo $! > {pid_file}\n"
        cases = [
            # Exits at once, but a process it started holds its output open.
            ("its output held open", started + f"echo '{line}'",
             "its output did not close within 5 s"),
            # Writes without end: the tool reads what a launcher reads and
            # closes its end, which ends the writer.
            ("a writer without end", started + "yes", "printed no identity line"),
            # Never exits: ended at the launcher's 30 s.
            ("no end", started + "sleep 600", "no answer to --self-check within 30 s"),
        ]
        for seq, (name, answer, said) in enumerate(cases, start=1):
            with self.subTest(name):
                refused = self.launcher(seq, "launcher-9", {ENTRY: launcher_build(answer=answer)})
                self.assert_refused(refused, said, None)
                with open(pid_file) as f:
                    left = int(f.read())
                self.assertTrue(ends(left), f"the build's process {left} outlived the tool")
        # Each leaves its process id in pid_file, its output elsewhere, so the
        # answer is taken; it ends with the check all the same.
        rewriter = os.path.join(self.base, "rewriter.py")
        with open(rewriter, "w") as f:
            f.write(ENVIRONMENT_REWRITER)
        gone = [
            ("a process in a session of its own",
             f"setsid sh -c 'echo $$ > {pid_file}; exec sleep 600'"),
            ("a process that rewrote its environment in place",
             f"setsid python3 {rewriter} {pid_file}"),
        ]
        for seq, (name, start) in enumerate(gone, start=9):
            with self.subTest(name):
                os.unlink(pid_file)
                build_line = line.replace('"build_seq":9', f'"build_seq":{seq}')
                answer = (f"{start} </dev/null >/dev/null 2>&1 &\n"
                          f"while [ ! -s {pid_file} ]; do sleep 0.01; done\necho '{build_line}'")
                done = self.launcher(seq, f"launcher-{seq}", {ENTRY: launcher_build(answer=answer)})
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(pid_file) as f:
                    left = int(f.read())
                self.assertTrue(ends(left), f"the build's process {left} outlived the tool")


# Blanks every byte of its environment in place, as setproctitle does, writes
# its process id to the file its argument names and waits.
ENVIRONMENT_REWRITER = """import ctypes, os, sys, time
environ = ctypes.POINTER(ctypes.c_void_p).in_dll(ctypes.CDLL(None), "environ")
i = 0
while environ[i]:
    ctypes.memset(environ[i], 0, len(ctypes.string_at(environ[i])))
    i += 1
with open(sys.argv[1], "w") as f:
    f.write(str(os.getpid()))
time.sleep(600)
"""


def ends(pid):
    """Whether pid ends soon after the tool: a SIGKILL sent is not yet a
    process gone. Gone, or a zombie its new parent has yet to reap, is ended."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.01)
    return False


if __name__ == "__main__":
    unittest.main()
