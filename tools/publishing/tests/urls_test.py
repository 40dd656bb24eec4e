"""The URLs a distribution names, by the launcher's own table."""

import json
import os
import shutil
import unittest

from support import PublisherCase, URL_CASES, run_here
from publishing import rules, urls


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

    def test_a_base_url_is_requested_as_the_launcher_parsed_it(self):
        """The rows a real install is served from (the launcher's RequestedUrl
        installs from each): the tool takes each base URL, writes it with the
        final slash a launcher builds on, and reads the URL a launcher requests."""
        with open(URL_CASES, encoding="utf-8") as f:
            rows = json.load(f)["requested"]
        self.assertTrue(rows)
        package = os.path.join(self.base, "package")
        for row in rows:
            url, request = (row[k].replace("{port}", "8443") for k in ("url", "request"))
            with self.subTest(url=url):
                code, out, err = run_here("distribution", "--key", self.key, "--package", package,
                                          "--channel", "live", "--client-args", "a",
                                          "--base-url", url)
                self.assertEqual(code, 0, err)
                written = json.loads(out)["base_url"]
                self.assertTrue(written.endswith("/") and not written.endswith("\\/"), written)
                self.assertEqual(urls.requested_url(written), (None, request))
                shutil.rmtree(package)

    def test_what_a_request_cannot_carry_is_refused_as_the_launcher_does(self):
        """Forms a launcher could parse but never fetch, refused with its reason."""
        for url, reason in [("https://a'b.example/", "domain character a request cannot carry"),
                            ("https://x%2Ay.example/", "domain character a request cannot carry"),
                            ("https://xn--zca.example/", "invalid international domain name"),
                            ("https://a\u200db.example/", "invalid international domain name"),
                            ("https://\u0660.example/", "invalid international domain name"),
                            ("https://\u2488.example/", "invalid international domain name")]:
            with self.subTest(url=url):
                self.assertEqual(urls.requested_url(url), (reason, None))


if __name__ == "__main__":
    unittest.main()
