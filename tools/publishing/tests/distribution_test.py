"""The distribution.json of a launcher package, as a launcher reads it."""

import json
import os
import shutil
import subprocess
import unittest

from support import PublisherCase, run


class DistributionTest(PublisherCase):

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


if __name__ == "__main__":
    unittest.main()
