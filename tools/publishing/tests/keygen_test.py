"""The key pair: made, kept as it is, and a password-protected one signing with
its password file."""

import base64
import json
import os
import shutil
import subprocess
import unittest

from support import PublisherCase, run, snapshot


class KeygenTest(PublisherCase):
    protected_key = True

    def test_a_password_protected_key_signs_with_its_password_file(self):
        folder = self.source("src", {"Game.exe": "MZ"})
        missing = run("release", "--key", self.protected, "--out", self.host, "--release-id", "r1",
                      "--release-seq", "1", "--from", folder, "--password-file",
                      self.wrong + ".none")
        self.assertEqual(missing.returncode, 1, missing.stderr)
        self.assertIn("pass a readable --password-file", missing.stderr)
        self.assertIsNone(snapshot(self.host))

        # keygen with a password file seals the pair it makes at minisign's own
        # cost (the class's key is sealed at the lowest, to keep the rest quick),
        # and the pair signs with that password file.
        made = os.path.join(self.base, "made-protected")
        keygen = run("keygen", "--key", made, "--password-file", self.password)
        self.assertEqual(keygen.returncode, 0, keygen.stderr)
        self.assertTrue(json.loads(keygen.stdout)["protected"])
        with open(os.path.join(made, "minisign.key"), encoding="ascii") as f:
            self.assertEqual(base64.b64decode(f.read().splitlines()[1])[2:4], b"Sc")
        done = run("release", "--key", made, "--out", self.host, "--release-id", "r1",
                   "--release-seq", "1", "--from", folder, "--password-file", self.password)
        self.assertEqual(done.returncode, 0, done.stderr)
        checked = subprocess.run(["minisign", "-V", "-p",
                                  os.path.join(made, "minisign.pub"),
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


    def test_keygen_refuses_a_pair_whose_public_key_is_another_keys(self):
        other = os.path.join(self.base, "other")
        self.assertEqual(run("keygen", "--key", other).returncode, 0)
        mixed = os.path.join(self.base, "mixed")
        protected_mixed = os.path.join(self.base, "protected-mixed")
        for folder, secret in ((mixed, self.key), (protected_mixed, self.protected)):
            os.makedirs(folder)
            shutil.copy(os.path.join(secret, "minisign.key"), folder)
            shutil.copy(os.path.join(other, "minisign.pub"), folder)
        cases = [
            ("a key without a password", mixed, ()),
            ("a protected key, with its password", protected_mixed,
             ("--password-file", self.password)),
        ]
        for name, folder, extra in cases:
            with self.subTest(name):
                before = snapshot(folder)
                refused = run("keygen", "--key", folder, *extra)
                self.assertEqual(refused.returncode, 1, refused.stdout)
                self.assertIn(f"{os.path.join(folder, 'minisign.pub')} is not the public half of "
                              f"{os.path.join(folder, 'minisign.key')}", refused.stderr)
                self.assertIn("recreate it with `minisign -R", refused.stderr)
                self.assertEqual(refused.stderr.count("\n"), 1, refused.stderr)
                self.assertEqual(snapshot(folder), before)
        # A protected pair is checked by signing: without its password and a
        # terminal to ask for it, keygen cannot say the pair is one key.
        unasked = run("keygen", "--key", self.protected)
        self.assertEqual(unasked.returncode, 1, unasked.stdout)
        self.assertIn("is password-protected; pass --password-file", unasked.stderr)
        for folder, extra in ((self.key, ()), (self.protected, ("--password-file", self.password))):
            kept = run("keygen", "--key", folder, *extra)
            self.assertEqual(kept.returncode, 0, kept.stderr)

if __name__ == "__main__":
    unittest.main()
