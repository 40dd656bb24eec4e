#!/usr/bin/env python3
"""scripts/demo without a display, on an existing build: the headless steps
pass, and the window's screenshots show the states a player goes through, each
its own: the game starting (held on its loading screen) and the game running
(held in the world) are neither the ready page nor each other, and Play comes
back once the game has quit. The page's texts are read through the window's
control socket while the game is held, so nothing here waits on a clock.

    demo_test.py <build folder>
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = None

# What the page must say in each state: (state, element, text).
EXPECTED = [
    ("1-not-installed", "primary-button", "Install Tarvenholt"),
    ("3-ready-to-play", "primary-button", "Play Tarvenholt"),
    ("3-ready-to-play", "state-pill", "Ready"),
    ("4-launching", "primary-button", "Launching game\u2026"),
    ("4-launching", "operation-label", "Launching game"),
    ("4-launching", "progress-detail", "Waiting for the game to start. This may take up to a minute."),
    ("5-playing", "primary-button", "Tarvenholt is running"),
    ("5-playing", "state-pill", "Running"),
    ("5-playing", "client-title", "Tarvenholt is running"),
    ("after-playing", "primary-button", "Play Tarvenholt"),
    ("after-playing", "state-pill", "Ready"),
]
# The install is not held (only paced by the host), so its shot is looked at,
# not judged here.
SHOTS = ["1-not-installed", "3-ready-to-play", "4-launching", "5-playing"]


class DemoScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.TemporaryDirectory(prefix="zav-demo-test-")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["XDG_DATA_HOME"] = cls.data.name
        cls.run_ = subprocess.run([os.path.join(REPO, "scripts", "demo"), "--built", BUILD],
                                  env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        cls.window = os.path.join(cls.data.name, "tarvenholt-demo", "window")

    @classmethod
    def tearDownClass(cls):
        cls.data.cleanup()

    def log(self):
        path = os.path.join(self.window, "window.log")
        tail = open(path, errors="replace").read()[-4000:] if os.path.exists(path) else ""
        return self.run_.stdout + self.run_.stderr + "\n--- window.log (end)\n" + tail

    def states(self):
        path = os.path.join(self.window, "states.json")
        self.assertTrue(os.path.exists(path), self.log())
        with open(path) as source:
            return json.load(source)

    def test_demo_runs_to_its_end(self):
        self.assertEqual(self.run_.returncode, 0, self.log())
        for line in ("Played Tarvenholt demo-1.1: first start passed",
                     "the game quit; the page offers Play again",
                     "closed the window; the launcher ended with exit code 0"):
            self.assertIn(line, self.run_.stdout)

    def test_each_state_says_what_is_happening(self):
        states = self.states()
        for state, element, text in EXPECTED:
            with self.subTest(state=state, element=element):
                self.assertIn(state, states)
                self.assertEqual(states[state][element], text)

    def test_no_two_screenshots_show_the_same_state(self):
        states = self.states()
        seen = {}
        for name in SHOTS:
            self.assertIn(name, states, self.log())
            page = json.dumps(states[name], sort_keys=True)
            self.assertNotIn(page, seen, "%s says what %s said" % (name, seen.get(page)))
            seen[page] = name
            with open(os.path.join(self.window, name + ".png"), "rb") as shot:
                image = shot.read()
            self.assertTrue(image.startswith(b"\x89PNG\r\n\x1a\n"), name)
            self.assertNotIn(image, seen, "%s is the same image as %s" % (name, seen.get(image)))
            seen[image] = name


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    BUILD = os.path.abspath(sys.argv.pop())
    unittest.main()
