#!/usr/bin/env python3
"""Configure refuses signer pins of the wrong form and warns of a Release
build without them: the check run as a script for each case, and one real
configure of this tree, which fails before it probes a compiler."""

import os
import subprocess
import sys
import tempfile
import unittest

CMAKE = sys.argv[1] if len(sys.argv) > 1 else "cmake"
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CHECK = os.path.join(SOURCE, "cmake", "signer_pins.cmake")
ROOT = "426E8EA1" * 5
TEST_OID = "1.3.6.1.4.1.311.97.111111111.222222222.333333333.444444444"
WRONG_ROOT = "is not 40 upper-case hex digits"
WRONG_OID = "is not a dotted-decimal OID"
NO_PINS = "will accept no launcher update"


def cmake(*args):
    """The run, with its standard error's lines joined as CMake wraps them."""
    done = subprocess.run([CMAKE, *args], capture_output=True, text=True)
    done.stderr = " ".join(done.stderr.split())
    return done


class SignerPinOptions(unittest.TestCase):
    def test_each_pin_is_checked_by_its_form(self):
        cases = [
            # (root, oid, build type, refused with, warned with)
            (ROOT, TEST_OID, "Release", None, None),
            (ROOT, "1.3.6.1.4.1.311.97.1", "Release", None, None),
            (ROOT, "2.5.29.37.0", "", None, None),
            ("", "", "", None, None),
            ("", "", "Debug", None, None),
            ("42:6e:8e:a1", "", "", WRONG_ROOT, None),
            (":".join(ROOT[i:i + 2] for i in range(0, 40, 2)), TEST_OID, "", WRONG_ROOT, None),
            (ROOT.lower(), TEST_OID, "", WRONG_ROOT, None),
            (ROOT[:-1], TEST_OID, "", WRONG_ROOT, None),
            (ROOT + "0", TEST_OID, "", WRONG_ROOT, None),
            (ROOT[:-1] + "G", TEST_OID, "", WRONG_ROOT, None),
            (ROOT, "x", "", WRONG_OID, None),
            (ROOT, "1", "", WRONG_OID, None),
            (ROOT, "1.3.", "", WRONG_OID, None),
            (ROOT, "1..3", "", WRONG_OID, None),
            (ROOT, "1.03", "", WRONG_OID, None),
            (ROOT, "3.1", "", WRONG_OID, None),
            (ROOT, " 1.3", "", WRONG_OID, None),
            ("", "", "Release", None, NO_PINS),
            (ROOT, "", "Release", None, NO_PINS),
            ("", TEST_OID, "Release", None, NO_PINS),
        ]
        for root, oid, build_type, refused, warned in cases:
            with self.subTest(root=root, oid=oid, build_type=build_type):
                done = cmake(f"-DZAV_SIGNER_ROOT_SHA1={root}", f"-DZAV_SIGNER_PROFILE_OID={oid}",
                             f"-DCMAKE_BUILD_TYPE={build_type}", "-P", CHECK)
                self.assertEqual(done.returncode, 1 if refused else 0, done.stderr)
                for said in (WRONG_ROOT, WRONG_OID, NO_PINS):
                    if said in (refused, warned):
                        self.assertIn(said, done.stderr)
                    else:
                        self.assertNotIn(said, done.stderr)

    def test_configure_refuses_a_wrong_pin(self):
        with tempfile.TemporaryDirectory(prefix="zav-pins-") as build:
            done = cmake("-S", SOURCE, "-B", build, "-DZAV_SIGNER_ROOT_SHA1=42:6e:8e:a1",
                         "-DZAV_SIGNER_PROFILE_OID=x")
            self.assertNotEqual(done.returncode, 0, done.stdout)
            self.assertIn(WRONG_ROOT, done.stderr)
            self.assertNotIn("The CXX compiler identification", done.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
