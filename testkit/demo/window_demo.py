#!/usr/bin/env python3
"""Plays the player's part in the real launcher window, for scripts/demo on a
machine without a display: starts the test build of the launcher with its
control socket, clicks Install in the page, waits for the install, clicks
Play, holds the game on its loading screen while the launcher watches it
start, then in the world while it runs, lets it quit and closes the window. A
screenshot of each state goes into the shots folder, and what the page said
in it (button, card, progress texts) into states.json there.

  window_demo.py <launcher executable> <control socket> <shots folder> <log file>

The launcher gets this process's environment (display, session bus, data
folders) plus the control socket; its output goes to the log file. What it
sees goes to descriptor 3 when that is open (so the display server's and the
session bus's own chatter can go to the log), else to standard output.
"""
import json
import os
import socket
import subprocess
import sys
import time


def report_stream():
    try:
        return os.fdopen(3, "w", buffering=1)
    except OSError:
        return sys.stdout


REPORT = report_stream()
PAGE_TEXTS = ["primary-button", "state-pill", "client-title", "operation-label", "progress-detail"]


def say(text):
    print(text, file=REPORT, flush=True)


def fail(text):
    say("  window demo failed: " + text)
    sys.exit(1)


class Window:
    def __init__(self, path, launcher, limit=90):
        deadline = time.monotonic() + limit
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(path)
                break
            except OSError:
                sock.close()
                if launcher.poll() is not None:
                    fail("the launcher ended before its window opened (exit %d)" % launcher.returncode)
                if time.monotonic() > deadline:
                    fail("the launcher's window did not open")
                time.sleep(0.1)
        self.sock = sock
        self.buffer = b""
        self.states = {}

    def command(self, line):
        self.sock.sendall((line + "\n").encode())
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                fail("the launcher went away")
            self.buffer += chunk
        answer, self.buffer = self.buffer.split(b"\n", 1)
        return answer.decode()

    def text(self, element):
        return self.command("eval document.getElementById('%s').textContent" % element)

    def page(self):
        """The texts that tell the page's state: button, card and progress."""
        return json.loads(self.command(
            "eval JSON.stringify(Object.fromEntries(%s.map(function (id) {"
            " return [id, document.getElementById(id).textContent]; })))" % json.dumps(PAGE_TEXTS)))

    def click(self, element):
        self.command("eval document.getElementById('%s').click(); 1" % element)

    def events(self):
        return json.loads(self.command("events"))

    def wait(self, what, found, limit=120):
        deadline = time.monotonic() + limit
        while True:
            value = found()
            if value:
                return value
            if time.monotonic() > deadline:
                fail("no " + what + " within %d s" % limit)
            time.sleep(0.1)

    def result(self, action):
        for event in self.events():
            if event.get("type") == "result" and event.get("action") == action:
                return event
        return None

    def screenshot(self, folder, name):
        time.sleep(0.5)  # the progress bar's easing settles
        path = os.path.join(folder, name + ".png")
        answer = self.command("screenshot " + path)
        if answer != "ok":
            fail("screenshot " + name + ": " + answer)
        say("  screenshot: " + path)
        self.note(folder, name)

    def note(self, folder, name):
        """Adds what the page says now to the folder's states.json."""
        self.states[name] = self.page()
        with open(os.path.join(folder, "states.json"), "w") as out:
            json.dump(self.states, out, indent=2)


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    executable, control, shots, log_path = sys.argv[1:]
    os.makedirs(shots, exist_ok=True)
    env = dict(os.environ, ZAV_TEST_CONTROL_SOCKET=control)
    with open(log_path, "ab") as log:
        launcher = subprocess.Popen([executable], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        window = Window(control, launcher)
        window.wait("Install button", lambda: window.text("primary-button") == "Install Tarvenholt")
        say("  the window is open; it installs into " + window.text("install-path"))
        window.screenshot(shots, "1-not-installed")

        window.click("primary-button")
        say("  clicked Install")
        window.wait("download progress", lambda: any(
            e.get("type") == "progress" and e.get("phase") == "download" and e.get("bytes", 0) > 0
            for e in window.events()))
        window.screenshot(shots, "2-installing")
        installed = window.wait("install result", lambda: window.result("install"))
        if installed.get("exit") != 0:
            fail("the install ended with " + json.dumps(installed))
        window.wait("Play button", lambda: window.text("primary-button") == "Play Tarvenholt")
        say("  installed " + window.text("installed-version") + "; the page offers Play")
        window.screenshot(shots, "3-ready-to-play")

        # The game stays on its loading screen while hold-start exists and in
        # the world while hold-play exists, so the launcher can be seen
        # watching it start and then while it runs.
        userdata = os.path.join(window.text("install-path"), "userdata")
        holds = [os.path.join(userdata, name) for name in ("hold-start", "hold-play")]
        os.makedirs(userdata, exist_ok=True)
        for hold in holds:
            open(hold, "w").close()
        try:
            window.click("primary-button")
            say("  clicked Play")
            window.wait("game start on the page",
                        lambda: window.text("operation-label") == "Launching game")
            say("  the game is starting: " + window.text("progress-detail"))
            window.screenshot(shots, "4-launching")

            os.remove(holds[0])
            say("  the game is in the world; the launcher watches its first seconds")
            played = window.wait("play result", lambda: window.result("play"))
            if played.get("exit") != 0:
                fail("the game did not start: " + json.dumps(played))
            fields = played.get("fields", {})
            check = fields.get("launch_check", {})
            say("  the game started (%s); its first start %s" % (
                fields.get("outcome", "?"), "passed the launch check" if check.get("pass") else "was watched"))
            window.wait("running game on the page",
                        lambda: window.text("primary-button") == "Tarvenholt is running")
            say("  the page says: " + window.text("client-title"))
            window.screenshot(shots, "5-playing")
        finally:
            for hold in holds:
                if os.path.exists(hold):
                    os.remove(hold)
        window.wait("idle page", lambda: window.text("primary-button") == "Play Tarvenholt")
        window.note(shots, "after-playing")
        say("  the game quit; the page offers Play again")

        window.command("close")
        try:
            code = launcher.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail("the launcher did not end when its window closed")
        if code != 0:
            fail("the launcher ended with exit code %d" % code)
        say("  closed the window; the launcher ended with exit code 0")
    finally:
        if launcher.poll() is None:
            launcher.kill()
            launcher.wait()


if __name__ == "__main__":
    main()
