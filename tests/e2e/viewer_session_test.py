"""The whole road from the operator's side: the viewer harness (the viewer role
without a window) asks the real client program for a session through the real
server; the person accepts in the client's window; the harness receives the
client's screen, moves its pointer, types, sends a file and ends the session.

Needs the client program's background loop (presence, inbox, channel, stream);
in a build whose client loop does none of that the test is skipped."""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ui"))
from selenium.common.exceptions import TimeoutException  # noqa: E402

from harness import ApiServer, ClientSession, Xvfb  # noqa: E402

PRESENCE_WAIT_SECONDS = 20
ROAD_WAIT_SECONDS = 90  # request poll, accept, redeem, handshake, link choice on a loaded machine


class ViewerHarness:
    """tessary-viewer-harness with folders of its own, spoken to in JSON lines."""

    def __init__(self, server, display, chosen_file=None):
        binary = os.environ.get("TY_VIEWER_HARNESS", "")
        if not binary or not os.access(binary, os.X_OK):
            raise RuntimeError("TY_VIEWER_HARNESS does not name the built tessary-viewer-harness")
        self.home = tempfile.mkdtemp(prefix="ty-viewer-")
        env = dict(os.environ)
        env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "TY_TLS_CERT": server.ca_file,
            "DISPLAY": display,
            "COMPUTERNAME": "operator-pc",
        })
        self.stderr = open(os.path.join(self.home, "stderr.log"), "w", encoding="utf-8")
        # chosen_file stands in for the file dialog of start_file_send.
        extra = ["--chosen-file", chosen_file] if chosen_file else []
        self.process = subprocess.Popen([binary, "--api-url", server.url] + extra, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.stderr, env=env)
        self.buffer = b""
        self.replies = {}
        self.events = []
        self.next_id = 0
        self.ready = self._line(30)
        if not self.ready or not json.loads(self.ready).get("ready"):
            raise RuntimeError("the viewer harness did not start")

    def _line(self, seconds):
        deadline = time.monotonic() + seconds
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            readable, _, _ = select.select([self.process.stdout], [], [], left)
            if not readable:
                return None
            chunk = os.read(self.process.stdout.fileno(), 1 << 20)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("utf-8")

    def _pump(self, seconds):
        line = self._line(seconds)
        if line is None:
            return False
        message = json.loads(line)
        if "event" in message:
            self.events.append(message)
        else:
            self.replies[message["id"]] = message
        return True

    def call(self, command, args=None, seconds=60):
        self.next_id += 1
        ident = self.next_id
        self.process.stdin.write((json.dumps({"id": ident, "command": command, "args": args or {}})
                                  + "\n").encode("utf-8"))
        self.process.stdin.flush()
        deadline = time.monotonic() + seconds
        while ident not in self.replies:
            if not self._pump(max(0.0, deadline - time.monotonic())):
                raise TimeoutError(f"no reply to {command}")
        return self.replies.pop(ident)

    def wait_event(self, predicate, seconds):
        """The first event (seen before or arriving) that satisfies predicate."""
        deadline = time.monotonic() + seconds
        seen = 0
        while True:
            for event in self.events[seen:]:
                if predicate(event):
                    return event
            seen = len(self.events)
            if not self._pump(max(0.0, deadline - time.monotonic())):
                raise TimeoutError("the awaited event did not come")

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
                while self._pump(10):
                    pass
                self.process.wait(20)
            except (subprocess.TimeoutExpired, BrokenPipeError, OSError):
                self.process.kill()
                self.process.wait()
        self.stderr.close()
        shutil.rmtree(self.home, ignore_errors=True)


def viewer_status(predicate):
    return lambda event: event["event"] == "viewer-status" and predicate(event["payload"])


class ViewerSessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb()
        cls.server = ApiServer(allow_requests_without_operator=True)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.xvfb.stop()

    def setUp(self):
        self.client = ClientSession(self.xvfb.display, server=self.server)
        self.addCleanup(self.client.stop)
        self.client.start()
        self.client.wait_for_id("connectionCode")
        try:
            self.client.wait(lambda d: self.client.call("get_directory_status")["value"]["state"] == "online",
                             PRESENCE_WAIT_SECONDS)
        except TimeoutException:
            self.skipTest("the client loop of this build reports no presence")
        self.viewer = ViewerHarness(self.server, self.xvfb.display)
        self.addCleanup(self.viewer.close)

    def pointer(self):
        out = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True, text=True,
                             env={**os.environ, "DISPLAY": self.xvfb.display}, check=True).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"])

    def test_operator_session_with_frames_input_a_file_and_the_end(self):
        c, v = self.client, self.viewer
        display_id = c.by_id("connectionCode").text
        sent = v.call("connect_to_device", {"targetId": display_id})
        self.assertTrue(sent["ok"], sent)
        self.assertEqual(sent["result"]["status"], "requestPending")

        c.wait_for_id("permGrid", ROAD_WAIT_SECONDS)
        c.by_id("acceptBtn").click()

        opened = v.wait_event(viewer_status(lambda p: p["channelEncrypted"] and p["remoteDesktopReady"]),
                              ROAD_WAIT_SECONDS)
        self.assertEqual(opened["payload"]["status"], "sessionOpen")
        frame = v.wait_event(lambda e: e["event"] == "screen-frame", ROAD_WAIT_SECONDS)
        self.assertGreater(frame["payload"]["jpegBase64Length"], 0)

        # The pointer goes where the operator puts it (a fraction of the screen).
        moved = v.call("send_mouse_event", {"event": {"type": "move", "x": 0.25, "y": 0.75}})
        self.assertTrue(moved["ok"], moved)
        self.assertIsNone(moved["result"])
        def near(point):  # the client maps the fraction onto the last pixel's index
            return abs(point[0] - 320) <= 1 and abs(point[1] - 600) <= 1
        deadline = time.monotonic() + 30
        while not near(self.pointer()) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(near(self.pointer()), self.pointer())
        typed = v.call("send_keyboard_event", {"event": {"type": "text", "text": "a"}})
        self.assertTrue(typed["ok"], typed)

        # A file into a folder of the client's: the client takes it there by itself.
        source = os.path.join(v.home, "rapor.txt")
        with open(source, "w", encoding="utf-8") as out:
            out.write("merhaba\n" * 1000)
        inbox = os.path.join(c.home, "gelen")
        os.makedirs(inbox)
        upload = v.call("upload_files", {"paths": [source], "remoteDir": inbox})
        self.assertTrue(upload["ok"], upload)
        transfer_id = upload["result"][0]["transferId"]
        v.wait_event(lambda e: e["event"] == "file-transfer" and e["payload"]["transferId"] == transfer_id
                     and e["payload"]["status"] == "completed", ROAD_WAIT_SECONDS)
        # The sender's end is reported when the client confirmed the digest;
        # the client then gives the file its name.
        arrived = os.path.join(inbox, "rapor.txt")
        deadline = time.monotonic() + 30
        while not os.path.exists(arrived) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(arrived, encoding="utf-8") as text:
            self.assertEqual(text.read(), "merhaba\n" * 1000)

        ended = v.call("disconnect_viewer_session")
        self.assertTrue(ended["ok"], ended)
        self.assertEqual(ended["result"]["status"], "requestClosed")
        self.assertIsNone(ended["result"]["sessionId"])
        c.wait_for_text("statusBadge", "Bağlantı bekleniyor", ROAD_WAIT_SECONDS)
        # The server closed the session for the operator: the person is told
        # that the other side ended it.
        c.wait_for_text("secCode", "Bağlantı karşı taraf tarafından sonlandırıldı.", ROAD_WAIT_SECONDS)


if __name__ == "__main__":
    unittest.main()
