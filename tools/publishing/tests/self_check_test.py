"""A build's --self-check answer read by the launcher's own table of cases."""

import json
import os
import unittest

from support import SOURCE
from publishing.self_check import read_identity

IDENTITY_CASES = os.path.join(SOURCE, "zav-launcher", "selfupdate", "tests",
                              "identity_answer_cases.json")


class IdentityTableTest(unittest.TestCase):
    """The launcher's tests run the same table (zav-launcher/selfupdate/tests)."""

    def test_the_answer_reads_as_a_launcher_reads_it(self):
        with open(IDENTITY_CASES, encoding="utf-8") as f:
            cases = json.load(f)["cases"]
        for c in cases:
            with self.subTest(c["name"]):
                answer = (bytes.fromhex(c["answer_hex"]) if "answer_hex" in c
                          else c["answer"].encode("utf-8"))
                self.assertEqual(read_identity(answer), c["identity"])


if __name__ == "__main__":
    unittest.main()
