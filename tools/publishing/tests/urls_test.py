"""The URLs a distribution names, by the launcher's own table."""

import json
import os
import shutil
import unittest

from support import PublisherCase, URL_CASES, run_here
from publishing import rules


class UrlTableTest(PublisherCase):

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
                    said = f"zav_publish.py: {option} {rules.quoted(url)}: "
                    self.assertTrue(err.startswith(said), err)
                    if option == "--base-url":
                        self.assertIn(f": {refused}; a launcher takes", err)
                    self.assertEqual(err.count("\n"), 1, err)
                    self.assertFalse(os.path.lexists(package))
                else:
                    self.assertEqual(code, 0, err)
                    shutil.rmtree(package)


if __name__ == "__main__":
    unittest.main()
