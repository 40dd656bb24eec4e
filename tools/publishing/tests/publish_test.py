"""What no launcher installs is refused in one line and the host stays byte for
byte as it was; what it takes is published."""

import base64
import bz2
import errno
import gzip
import io
import json
import lzma
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import time
import unittest
import urllib.parse
import zipfile

from support import PASSWORD, PublisherCase, TOOLS, run, run_here, sha256_of, snapshot
from publishing import host as host_module
from publishing.host import object_relpath
from publishing import limits
from publishing import release as release_command
from support import protect_cheaply


def here(*args):
    """The tool in this process, answering as run does: a table of many rows
    runs the tool twice a row."""
    return subprocess.CompletedProcess(args, *run_here(*args))


class PublishTest(PublisherCase):
    protected_key = True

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
        damaged = os.path.join(self.host, object_relpath(sha256_of(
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
        copy = os.path.join(self.base, "tools")
        shutil.copytree(TOOLS, copy, ignore=shutil.ignore_patterns("__pycache__", "tests"))
        for dirpath, _, names in os.walk(copy):
            os.chmod(dirpath, 0o755)
            for name in names:
                os.chmod(os.path.join(dirpath, name), 0o644)
        tool = os.path.join(copy, "zav_publish.py")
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

    def test_a_failed_copy_takes_its_objects_away_and_names_the_file(self):
        src = self.source("src", {"Game.exe": "MZ", "data/a.pak": "a", "data/b.pak": "b",
                                  "z.pak": "z"})
        args = ["publish", "--key", self.key, "--out", self.host, "--channel", "live", "--seq",
                "1", "--release-id", "r1", "--from", src]
        # A source file changed once the run has hashed and signed it: the
        # objects copied before it go again.
        signing = release_command.sign

        def sign_then_change(*a, **k):
            with open(os.path.join(src, "z.pak"), "a") as f:
                f.write("changed")
            return signing(*a, **k)

        release_command.sign = sign_then_change
        try:
            code, _, err = run_here(*args)
        finally:
            release_command.sign = signing
        self.assertEqual(code, 1)
        self.assertEqual(err, f"zav_publish.py: {os.path.join(src, 'z.pak')} changed while it "
                              "was published; publish the release again\n")
        self.assertIsNone(snapshot(self.host))

        # A full volume: its error names the file it was writing.
        write = host_module.write_all
        full = [0, 0]

        def write_on_a_full_volume(fd, data):
            full[0] += 1
            if full[0] == full[1]:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            return write(fd, data)

        def run_full_at(count):
            full[:] = [0, count]
            host_module.write_all = write_on_a_full_volume
            try:
                return run_here(*args)
            finally:
                host_module.write_all = write

        code, _, err = run_full_at(3)
        self.assertEqual(code, 1)
        third = sorted(sha256_of(os.path.join(src, p))
                       for p in ("Game.exe", "data/a.pak", "data/b.pak", "z.pak"))
        names = [os.path.join(self.host, object_relpath(h)) for h in third]
        self.assertRegex(err, "^zav_publish.py: (" + "|".join(map(re.escape, names)) +
                         "): No space left on device; free space on the host's volume, then "
                         "run the same command again\n$")
        self.assertIsNone(snapshot(self.host))

        def documents():
            return [path for path, (kind, _, _) in snapshot(self.host).items()
                    if kind == stat.S_IFREG and not path.startswith("objects" + os.sep)]

        # Full at the last document, the pointer's signature (after four
        # objects and three documents): the channel gets no pointer without
        # it, and no temporary file stays.
        code, _, err = run_full_at(8)
        self.assertEqual(code, 1)
        pointer = os.path.join(self.host, "channels", "live.json")
        self.assertEqual(err, f"zav_publish.py: {pointer}.minisig: No space left on device; free "
                              "space on the host's volume, then run the same command again\n")
        self.assertEqual(documents(), [])

        # A write the volume failed later, which its flush reports: no
        # document lands.
        flush = host_module.flush_volume

        def failed_write_back(fd):
            raise OSError(errno.EIO, os.strerror(errno.EIO))

        host_module.flush_volume = failed_write_back
        try:
            code, _, err = run_here(*args)
        finally:
            host_module.flush_volume = flush
        self.assertEqual(code, 1)
        self.assertEqual(err, f"zav_publish.py: {self.host}: Input/output error; run the same "
                              "command again\n")
        self.assertEqual(documents(), [])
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
        chunk = limits.CHUNK_BYTES
        old = self.source("old", {"Game.exe": "MZ"})
        self.assertEqual(self.publish(1, old).returncode, 0)
        cases = [(size, read_pass, read)
                 for size in (0, 1, chunk, 3 * chunk + 5)
                 for read_pass, read in (("hash", 1), ("hash", 2), ("copy", 1), ("copy", 2))
                 if read <= size // chunk + 1]
        real_open, real_read = os.open, os.readv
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

                def read_growing(fd, buffers):
                    # Another writer appends just before the read-th read of the pass.
                    if opened and fd == opened[-1]:
                        reads[0] += 1
                        if len(opened) == (1 if read_pass == "hash" else 2) and \
                                reads[0] == read:
                            with open(big, "ab") as f:
                                f.write(b"more")
                    return real_read(fd, buffers)

                before = snapshot(self.host)
                os.open, os.readv = open_counted, read_growing
                try:
                    code, _, err = run_here("publish", "--key", self.key, "--out", self.host,
                                            "--channel", "live", "--seq", str(seq),
                                            "--release-id", f"r{seq}", "--from", src)
                finally:
                    os.open, os.readv = real_open, real_read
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
            obj = os.path.join(self.host, object_relpath(f["sha256"]))
            self.assertEqual((sha256_of(obj), os.path.getsize(obj)), (f["sha256"], f["size"]))
        self.assertEqual(sorted(f["size"] for f in files), [2, 3 * chunk + 5 + 4])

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


    def test_no_key_or_password_leaves_by_any_path(self):
        """A source file or package file that is the signing key or its
        password file, under any name, by a hard link, a copy or a bind mount,
        or any minisign secret key: refused, the host and package as they were."""
        key = ["--key", self.protected, "--password-file", self.password]
        sec = os.path.join(self.protected, "minisign.key")
        first = self.source("first", {"Game.exe": "MZ"})
        done = run("publish", *key, "--out", self.host, "--channel", "live", "--seq", "1",
                   "--release-id", "r1", "--from", first)
        self.assertEqual(done.returncode, 0, done.stderr)
        other = os.path.join(self.base, "other-key")
        self.assertEqual(run("keygen", "--key", other).returncode, 0)

        def hard_link(target, name):
            return lambda folder: os.link(target, os.path.join(folder, name)) and None

        def copy(target, name):
            return lambda folder: shutil.copy(target, os.path.join(folder, name)) and None

        def bind(folder):
            keys = os.path.join(folder, "keys")
            os.makedirs(keys)
            mounted = subprocess.run(["mount", "--bind", self.protected, keys],
                                     capture_output=True)
            if mounted.returncode != 0:
                self.skipTest("this account cannot bind-mount a folder")
            # Gone before anything removes the folder: the key lies below it.
            return lambda: subprocess.run(["umount", keys], check=True)

        shapes = [
            ("hard link to the key", hard_link(sec, "data/world.pak"), "is " + sec),
            ("hard link to the password file", hard_link(self.password, "notes.txt"),
             "is " + self.password),
            ("copy of the key", copy(sec, "minisign.key"), "holds the bytes of " + sec),
            ("renamed copy of the key", copy(sec, "data/settings.dat"),
             "holds the bytes of " + sec),
            ("copy of the password file", copy(self.password, "data/pw"),
             "holds the bytes of " + self.password),
            ("another key's secret half", copy(os.path.join(other, "minisign.key"), "o.key"),
             "is a minisign secret key, which is never game content"),
            ("the key's folder bind-mounted", bind, "is " + sec),
        ]
        for name, shape, said in shapes:
            with self.subTest(name):
                folder = self.source("src-" + name.replace(" ", "-").replace("'", ""),
                                     {"Game.exe": "MZ 2", "data/a.pak": "a"})
                os.makedirs(os.path.join(folder, "data"), exist_ok=True)
                undo = shape(folder)
                before = snapshot(self.host)
                try:
                    refused = run("publish", *key, "--out", self.host, "--channel", "live",
                                  "--seq", "2", "--release-id", "r2", "--from", folder)
                finally:
                    if undo:
                        undo()
                self.assertEqual(refused.returncode, 1, refused.stdout)
                self.assertIn(said, refused.stderr)
                self.assertIn("every player would install it, take it out of the source folder",
                              refused.stderr)
                self.assertEqual(refused.stderr.count("\n"), 1, refused.stderr)
                self.assertEqual(snapshot(self.host), before)

        # The launcher's package is what players download.
        package = self.source("package", {"Tarvenholt Launcher.exe": "MZ"})
        shutil.copy(sec, os.path.join(package, "backup.dat"))
        packages = [("the key's own folder", self.protected, "is " + sec),
                    ("a copy of the key", package, "holds the bytes of " + sec)]
        for name, folder, said in packages:
            with self.subTest(name):
                before = snapshot(folder)
                refused = run("distribution", "--key", self.protected, "--package", folder,
                              "--base-url", "https://h.example/", "--channel", "live",
                              "--client-args", "a")
                self.assertEqual(refused.returncode, 1, refused.stdout)
                self.assertIn(said, refused.stderr)
                self.assertIn("every player would download it, take it out of the launcher's "
                              "package", refused.stderr)
                self.assertEqual(snapshot(folder), before)
        os.unlink(os.path.join(package, "backup.dat"))
        done = run("distribution", "--key", self.protected, "--package", package,
                   "--base-url", "https://h.example/", "--channel", "live", "--client-args", "a")
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_no_key_or_password_leaves_inside_another_file(self):
        """The key's secret half or its password inside a file that would ship,
        in any shape or container: refused before anything is written, in a
        release's source and in the launcher's package (links judged as their
        targets), the host and package as they were byte for byte."""
        sec = os.path.join(self.protected, "minisign.key")
        with open(sec, "rb") as f:
            key = f.read()
        line = key.splitlines()[1]
        word = PASSWORD.encode()

        def archive(kind, name, data):
            out = io.BytesIO()
            if kind.startswith("tar"):
                with tarfile.open(fileobj=out, mode="w:" + kind[4:]) as t:
                    info = tarfile.TarInfo(name)
                    info.size = len(data)
                    t.addfile(info, io.BytesIO(data))
            else:
                method = {"zip": zipfile.ZIP_STORED, "zip.deflated": zipfile.ZIP_DEFLATED,
                          "zip.bzip2": zipfile.ZIP_BZIP2, "zip.lzma": zipfile.ZIP_LZMA}[kind]
                with zipfile.ZipFile(out, "w", method) as z:
                    z.writestr(name, data)
            return out.getvalue()

        def wrapped(text, width, indent=b""):
            return b"".join(indent + text[i:i + width] + b"\n" for i in range(0, len(text), width))

        def across(form, at):
            """form among random bytes, its at-th byte the first of the second chunk."""
            start = limits.CHUNK_BYTES - at
            noise = os.urandom(start + 4096)
            return noise[:start] + b"\0" + form + b"\0" + noise[start:]

        # A zip of more than 64 MiB: a stored pak, then the key deflated.
        big_zip = io.BytesIO()
        with zipfile.ZipFile(big_zip, "w", zipfile.ZIP_STORED) as z:
            z.writestr("data/world.pak", os.urandom(64 << 20))
            z.writestr("keys/minisign.key", key, zipfile.ZIP_DEFLATED)

        key_said = "holds the secret half of the signing key " + sec
        word_said = "holds the key's password from " + self.password
        shapes = [
            ("the key after a BOM", b"\xef\xbb\xbf" + key, key_said),
            ("the key after a blank line", b"\n" + key, key_said),
            ("the key with more text after it", key + b"more text\n",
             "is a minisign secret key, which is never game content"),
            ("the key's line alone", line + b"\n", key_said),
            ("the key's line without its end", line, key_said),
            ("the key appended to a config", b"[game]\nfov=90\n" + key, key_said),
            ("a .env line", b"CI=1\nMINISIGN_SECRET_KEY=" + line + b"\n", key_said),
            ("the key in JSON", json.dumps({"key": key.decode()}).encode(), key_said),
            ("the key's bytes decoded", b"\0" * 7 + base64.b64decode(line),
             key_said + " (decoded)"),
            ("the key in a tar", archive("tar", "keys/minisign.key", key), key_said),
            ("the key in a tar.gz", archive("tar.gz", "keys/minisign.key", b"\n" + key),
             key_said),
            ("the key in a stored zip", archive("zip", "minisign.key", key), key_said),
            ("the key in a deflated zip", archive("zip.deflated", "k/minisign.key", b" " + key),
             key_said + " (inside it, in k/minisign.key)"),
            ("the key in a gzip", gzip.compress(key), key_said),
            ("a zip in a tar.gz", archive("tar.gz", "backup.zip", archive(
                "zip.deflated", "minisign.key", b"x" + key)),
             key_said + " (inside it, in backup.zip/minisign.key)"),
            # As base64(1) writes it: lines of 76, at each of the three alignments.
            *[(f"the key file in base64 after {pad} bytes",
               base64.encodebytes(b"#" * pad + key), key_said)
              for pad in range(3)],
            ("the password with CRLF", word + b"\r\n", word_said),
            ("the password without a line end", word, word_said),
            ("the password with an extra newline", word + b"\n\n", word_said),
            ("the password in a .env line", b"MINISIGN_PASSWORD=" + word + b"\n", word_said),
            ("the password in JSON", json.dumps({"password": PASSWORD}).encode(), word_said),
            *[(f"the password in base64 after {pad} bytes",
               base64.b64encode(b"p" * pad + word + b"\n"), word_said) for pad in range(3)],
            # As PowerShell's > and Out-File write text.
            ("the key file in UTF-16 with a BOM", key.decode().encode("utf-16"), key_said),
            ("the key file in UTF-16 without a BOM", key.decode().encode("utf-16-le"), key_said),
            ("the key file in big-endian UTF-16", key.decode().encode("utf-16-be"), key_said),
            *[(f"the key in a {kind}", archive(kind, "keys/minisign.key", key), key_said)
              for kind in ("tar.xz", "tar.bz2")],
            *[(f"the key in a {kind[4:]} member of a zip", archive(kind, "k/minisign.key", key),
               key_said + " (inside it, in k/minisign.key)") for kind in ("zip.bzip2", "zip.lzma")],
            ("the key in an xz", lzma.compress(key), key_said),
            ("the key in a bzip2", bz2.compress(key), key_said),
            ("the key deflated in a zip of more than 64 MiB", big_zip.getvalue(),
             key_said + " (inside it, in keys/minisign.key)"),
            ("the key's line wrapped at 64 columns", b"key: |\n" + wrapped(line, 64, b"  "),
             key_said),
            *[(f"the key's line split in two at {at}",
               b'KEY = ("' + line[:at] + b'"\n       "' + line[at:] + b'")\n', key_said)
              for at in (len(line) // 2 - 7, len(line) // 2, len(line) // 2 + 9)],
            ("the key's line folded in YAML", b"signing:\n  key: >-\n" + wrapped(line, 80, b"    "),
             key_said),
            *[(f"the key file in base64 wrapped at {width} after {pad} bytes",
               wrapped(base64.b64encode(b"#" * pad + key), width), key_said)
              for width in (40, 64) for pad in range(3)],
            ("the password URL-encoded in a URL",
             b"https://publisher:" + urllib.parse.quote(PASSWORD).encode() + b"@h.example/",
             word_said + " (URL-encoded)"),
            ("the password form-encoded", b"user=p&password=" +
             urllib.parse.quote_plus(PASSWORD).encode(), word_said + " (URL-encoded)"),
            ("the password in UTF-16", ("password: " + PASSWORD).encode("utf-16"),
             word_said + " (in UTF-16)"),
            # Among binary bytes, across the end of the first chunk the tool reads.
            *[(f"{name} across a chunk's end at {at}", across(form, at), said)
              for name, form, said in (
                  ("the key's line", b"k=" + line, key_said),
                  ("the key's line wrapped", wrapped(line, 64), key_said),
                  ("the key in UTF-16", line.decode().encode("utf-16-le"), key_said),
                  ("the password", word, word_said),
                  # Text forms among binary bytes count in 103 bytes of text or more.
                  ("docker's config", b'{\n\t"auths": {\n\t\t"registry.example.com:5000": {\n'
                   b'\t\t\t"auth": "' + base64.b64encode(b"u:" + word) + b'"\n\t\t}\n\t},\n'
                   b'\t"HttpHeaders": {\n\t\t"User-Agent": "Docker-Client/24.0.7 (linux)"\n'
                   b'\t}\n}', word_said))
              for at in (1, 50)],
        ]
        first = self.source("first", {"Game.exe": "MZ"})
        protected = ["--key", self.protected, "--password-file", self.password]
        done = run("publish", *protected, "--out", self.host, "--channel", "live", "--seq", "1",
                   "--release-id", "r1", "--from", first)
        self.assertEqual(done.returncode, 0, done.stderr)
        package = self.source("package", {"Tarvenholt Launcher.exe": "MZ"})
        distribution = ["distribution", *protected, "--package", package, "--base-url",
                        "https://h.example/", "--channel", "live", "--client-args", "a"]

        def assert_refused(refused, said, fate, root, before):
            self.assertEqual(refused.returncode, 1, refused.stdout)
            self.assertIn(said, refused.stderr)
            self.assertIn(fate, refused.stderr)
            self.assertEqual(refused.stderr.count("\n"), 1, refused.stderr)
            self.assertEqual(snapshot(root), before)

        for name, data, said in shapes:
            with self.subTest(name):
                folder = self.source("src-" + re.sub(r"[^a-z0-9]+", "-", name),
                                     {"Game.exe": "MZ 2"})
                with open(os.path.join(folder, "data.bin"), "wb") as f:
                    f.write(data)
                before = snapshot(self.host)
                refused = here("publish", *protected, "--out", self.host, "--channel", "live",
                               "--seq", "2", "--release-id", "r2", "--from", folder)
                assert_refused(refused, said, "every player would install it, take it out of "
                               "the source folder", self.host, before)
                with open(os.path.join(package, "data.bin"), "wb") as f:
                    f.write(data)
                before = snapshot(package)
                assert_refused(here(*distribution), said, "every player would download it, take "
                               "it out of the launcher's package", package, before)
                os.unlink(os.path.join(package, "data.bin"))

        # A link in the package ships its target's bytes.
        env = os.path.join(self.base, "ci.env")
        with open(env, "wb") as f:
            f.write(b"MINISIGN_SECRET_KEY=" + line + b"\n")
        utf16 = os.path.join(self.base, "minisign-utf16.key")
        with open(utf16, "wb") as f:
            f.write(key.decode().encode("utf-16"))
        links = [("a link to the key", sec, "is " + sec + ", the signing key, at another path"),
                 ("a link to a file holding the key", env, key_said),
                 ("a link to a UTF-16 copy of the key", utf16, key_said),
                 ("a link to the key's folder", self.protected, "a link to a folder")]
        for name, target, said in links:
            with self.subTest(name):
                os.symlink(target, os.path.join(package, "linked"))
                before = snapshot(package)
                try:
                    assert_refused(run(*distribution), said, "", package, before)
                finally:
                    os.unlink(os.path.join(package, "linked"))
        done = run(*distribution)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_password_leaves_in_no_form_its_characters_take(self):
        """A password with a quote, a backslash, a "#", a space and a non-ASCII
        letter, as JSON, a .env file, a URL and UTF-16 write it: refused in a
        release's source and in the launcher's package, both as they were byte
        for byte; text that only shares its pieces ships."""
        special = 'ta#n "gö\\ rd'
        key = os.path.join(self.base, "special-key")
        self.assertEqual(run("keygen", "--key", key).returncode, 0)
        protect_cheaply(os.path.join(key, "minisign.key"), special)
        password = os.path.join(self.base, "special-password")
        with open(password, "w", encoding="utf-8") as f:
            f.write(special + "\n")
        word = special.encode()
        said = "holds the key's password from " + password
        shapes = [
            ("as it is among binary bytes", b"\0\x01" + word + b"\0", said),
            ("in JSON", json.dumps({"password": special}).encode(), said + " (escaped)"),
            ("in JSON as UTF-8", json.dumps({"password": special}, ensure_ascii=False).encode(),
             said + " (escaped)"),
            ("in a .env with its # escaped", b"PASSWORD=" + word.replace(b"#", b"\\#") + b"\n",
             said + " (escaped)"),
            ("in a .env with every sign escaped",
             b"PASSWORD=" + re.sub(rb'([#"\\ ])', rb"\\\1", word) + b"\n", said + " (escaped)"),
            ("in a URL", b"https://p:" + urllib.parse.quote(special).encode() + b"@h.example/",
             said + " (URL-encoded)"),
            ("in UTF-16", ("password = " + special).encode("utf-16"), said + " (in UTF-16)"),
            ("in big-endian UTF-16", special.encode("utf-16-be"), said + " (in UTF-16)"),
        ]
        host = os.path.join(self.base, "special-host")
        package = self.source("special-package", {"Tarvenholt Launcher.exe": "MZ"})
        protected = ["--key", key, "--password-file", password]
        for name, data, fault in shapes:
            with self.subTest(name):
                folder = self.source("src-" + re.sub(r"[^a-z0-9]+", "-", name), {"Game.exe": "MZ"})
                for root in (folder, package):
                    with open(os.path.join(root, "data.bin"), "wb") as f:
                        f.write(data)
                before = snapshot(package)
                for refused in (here("release", *protected, "--out", host, "--release-id", "r1",
                                     "--release-seq", "1", "--from", folder),
                                here("distribution", *protected, "--package", package,
                                     "--base-url", "https://h.example/", "--channel", "live",
                                     "--client-args", "a")):
                    self.assertEqual(refused.returncode, 1, refused.stdout)
                    self.assertIn(fault + ";", refused.stderr)
                    self.assertEqual(refused.stderr.count("\n"), 1, refused.stderr)
                self.assertIsNone(snapshot(host))
                self.assertEqual(snapshot(package), before)
                os.unlink(os.path.join(package, "data.bin"))
        # Its pieces apart, or escaped another way, are not the password.
        ships = self.source("ships", {"Game.exe": "MZ", "notes.json": json.dumps(
            {"a": "ta#n", "b": '"gö\\', "c": "ta\\#n gö rd", "d": special.upper()})})
        done = run("release", *protected, "--out", host, "--release-id", "r1",
                   "--release-seq", "1", "--from", ships)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_source_replaced_or_removed_while_it_is_published_is_a_change(self):
        old = self.source("old", {"Game.exe": "MZ"})
        self.assertEqual(self.publish(1, old).returncode, 0)

        def to_link(path):
            os.unlink(path)
            os.symlink("Game.exe", path)

        def to_folder(path):
            os.unlink(path)
            os.mkdir(path)

        changes = [("replaced by a link", to_link), ("removed", os.unlink),
                   ("replaced by a folder", to_folder)]
        real_open = os.open
        seq = 1
        for name, change in changes:
            for read_pass in (1, 2):  # its hash, then its copy onto the host
                seq += 1
                with self.subTest(name, read_pass=read_pass):
                    src = self.source(f"src-{seq}", {"Game.exe": "MZ", "data.pak": "data"})
                    target = os.path.join(src, "data.pak")
                    opened = [0]

                    def open_changing(path, *a, **k):
                        if path == target:
                            opened[0] += 1
                            if opened[0] == read_pass:
                                change(target)
                        return real_open(path, *a, **k)

                    before = snapshot(self.host)
                    os.open = open_changing
                    try:
                        code, _, err = run_here("publish", "--key", self.key, "--out", self.host,
                                                "--channel", "live", "--seq", str(seq),
                                                "--release-id", f"r{seq}", "--from", src)
                    finally:
                        os.open = real_open
                    self.assertEqual(code, 1)
                    self.assertEqual(err, f"zav_publish.py: {target} changed while it was "
                                          "published; publish the release again\n")
                    self.assertEqual(snapshot(self.host), before)

if __name__ == "__main__":
    unittest.main()
