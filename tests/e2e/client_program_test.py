"""The whole road from the person's side: the real client program in its
window, the real server, and the viewer harness playing the operator. The
person unticks a permission before accepting, chats with the operator, and
turns the mouse off during the session: the operator's next move never lands."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ui"))
from harness import ApiServer, ClientSession, Xvfb  # noqa: E402
from viewer_session_test import ViewerHarness, viewer_status  # noqa: E402

PRESENCE_WAIT_SECONDS = 20
ROAD_WAIT_SECONDS = 90
BOXES = ["permScreen", "permMouse", "permKeyboard", "permFiles", "permClipboard", "permChat", "permAdmin"]


class ClientProgramTest(unittest.TestCase):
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
        self.client.wait(lambda d: self.client.call("get_directory_status")["value"]["state"] == "online",
                         PRESENCE_WAIT_SECONDS)
        self.viewer = ViewerHarness(self.server, self.xvfb.display)
        self.addCleanup(self.viewer.close)

    def pointer(self):
        out = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True, text=True,
                             env={**os.environ, "DISPLAY": self.xvfb.display}, check=True).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"])

    def pointer_reaches(self, x, y):
        """Whether the pointer comes to (x, y), give or take the pixel the
        fraction rounds to."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            px, py = self.pointer()
            if abs(px - x) <= 1 and abs(py - y) <= 1:
                return True
            time.sleep(0.1)
        return False

    def client_chat_texts(self):
        return [m["text"] for m in self.client.call("list_chat_messages")["value"]]

    def test_person_grants_chats_and_turns_the_mouse_off(self):
        c, v = self.client, self.viewer
        sent = v.call("connect_to_device", {"targetId": c.by_id("connectionCode").text})
        self.assertTrue(sent["ok"], sent)

        c.wait_for_id("permGrid", ROAD_WAIT_SECONDS)
        for box in ("permKeyboard", "permFiles", "permAdmin"):
            c.by_id(box).click()
        c.by_id("acceptBtn").click()
        opened = v.wait_event(viewer_status(lambda p: p["channelEncrypted"] and p["remoteDesktopReady"]),
                              ROAD_WAIT_SECONDS)
        self.assertEqual(opened["payload"]["status"], "sessionOpen")
        v.wait_event(lambda e: e["event"] == "screen-frame", ROAD_WAIT_SECONDS)
        status = c.call("get_client_status")["value"]
        self.assertTrue(status["channelEncrypted"])
        self.assertEqual([status["permissions"][k] for k in
                          ("screen", "mouse", "keyboard", "files", "clipboard", "chat", "admin")],
                         [True, True, False, False, True, True, False])

        # The mouse is granted: the operator's move lands.
        self.assertTrue(v.call("send_mouse_event", {"event": {"type": "move", "x": 0.25, "y": 0.75}})["ok"])
        self.assertTrue(self.pointer_reaches(320, 600), self.pointer())
        parked = self.pointer()

        # Chat both ways through the program's commands.
        said = c.call("send_chat_message", {"text": "Merhaba, buyurun."})
        self.assertTrue(said["ok"], said)
        v.wait_event(lambda e: e["event"] == "chat-message" and e["payload"]["status"] == "received"
                     and e["payload"]["text"] == "Merhaba, buyurun.", ROAD_WAIT_SECONDS)
        answered = v.call("send_chat_message", {"text": "Teşekkürler."})
        self.assertTrue(answered["ok"], answered)
        c.wait(lambda d: "Teşekkürler." in self.client_chat_texts(), ROAD_WAIT_SECONDS)

        # The person turns the mouse off in the window: a later move never
        # lands, while a chat message sent after it arrives.
        c.by_id("permMouse").click()
        c.by_id("updatePermsBtn").click()
        c.wait(lambda d: not c.call("get_client_status")["value"]["permissions"]["mouse"], ROAD_WAIT_SECONDS)
        # (The operator's side may already refuse the move itself.)
        v.call("send_mouse_event", {"event": {"type": "move", "x": 0.75, "y": 0.25}})
        self.assertTrue(v.call("send_chat_message", {"text": "fare kapalı mı?"})["ok"])
        c.wait(lambda d: "fare kapalı mı?" in self.client_chat_texts(), ROAD_WAIT_SECONDS)
        self.assertEqual(self.pointer(), parked)

        # The person ends the session; the operator's side closes.
        c.by_id("disconnectBtn").click()
        c.wait_for_text("statusBadge", "Bağlantı bekleniyor", ROAD_WAIT_SECONDS)
        v.wait_event(viewer_status(lambda p: p["sessionId"] is None), ROAD_WAIT_SECONDS)


if __name__ == "__main__":
    unittest.main()
