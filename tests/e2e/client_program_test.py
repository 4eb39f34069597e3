"""The whole road from the person's side: the real client program in its
window, the real server, and the viewer harness playing the operator. The
person sees the operator's label, unticks permissions before accepting, chats
through the chat window, accepts a file offer on the page, shares clipboard
text both ways, turns the mouse off
during the session (the operator's next move never lands), disconnects and
closes the program. Every value the operator chose (label, chat text, file
name, clipboard text) is made of markup and must be shown as text."""
import os
import shutil
import subprocess
import sys
import time
import tempfile
import unittest

from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ui"))
from harness import ApiServer, ClientSession, Xvfb  # noqa: E402
from viewer_session_test import ViewerHarness, viewer_status  # noqa: E402

PRESENCE_WAIT_SECONDS = 20
ROAD_WAIT_SECONDS = 90
# Operator values made of markup; each would set window.__injected if it ran.
USERNAME = '<img src=x onerror="window.__injected=1"><b>Destek</b>'
CHAT_TEXT = '<img src=x onerror="window.__injected=2"><script>window.__injected=3</script>'
# A file name cannot hold '<', '>' or '/': entities show whether the page
# decodes the name as markup.
CLIP_TO_OPERATOR = "kopyalanan satır"
CLIP_TO_PERSON = '<b onmouseover="window.__injected=5">pano</b>'
FILE_NAME = "&lt;img src=x onerror=window.__injected=4&gt; 'q' &amp;.txt"
BOXES = ["permScreen", "permMouse", "permKeyboard", "permFiles", "permClipboard", "permChat", "permAdmin"]


class ClientProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb()
        # The operator's own screen: each side has a clipboard of its own.
        cls.operator_xvfb = Xvfb()
        cls.server = ApiServer(allow_requests_without_operator=True)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.operator_xvfb.stop()
        cls.xvfb.stop()

    def setUp(self):
        self.client = ClientSession(self.xvfb.display, server=self.server)
        self.addCleanup(self.client.stop)
        self.client.start()
        self.client.wait_for_id("connectionCode")
        self.client.wait(lambda d: self.client.call("get_directory_status")["value"]["state"] == "online",
                         PRESENCE_WAIT_SECONDS)
        self.files = tempfile.mkdtemp(prefix="ty-offer-")
        self.addCleanup(shutil.rmtree, self.files, True)
        self.offered = os.path.join(self.files, FILE_NAME)
        self.viewer = ViewerHarness(self.server, self.operator_xvfb.display, chosen_file=self.offered)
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

    def assert_not_injected(self):
        self.assertIsNone(self.client.script("return window.__injected === undefined ? null : window.__injected"))

    def own_clipboard(self, display, text):
        """Puts text on a display's clipboard, held by xclip until it is taken
        over or the test ends."""
        holder = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env={**os.environ, "DISPLAY": display})
        holder.stdin.write(text.encode("utf-8"))
        holder.stdin.close()
        self.addCleanup(lambda: (holder.kill(), holder.wait()))
        deadline = time.monotonic() + 10
        while self.clipboard_of(display) != text and time.monotonic() < deadline:
            time.sleep(0.05)

    @staticmethod
    def clipboard_of(display):
        try:
            return subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=5,
                                  env={**os.environ, "DISPLAY": display}).stdout.decode("utf-8")
        except subprocess.TimeoutExpired:
            return None

    def clipboard_becomes(self, display, text):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.clipboard_of(display) == text:
                return True
            time.sleep(0.1)
        return False

    def text_of(self, selector):
        """textContent read in one step: the page may redraw a list between
        finding an element and reading it."""
        return self.client.script(
            "const found = document.querySelector(arguments[0]); return found ? found.textContent : null", selector)

    def click_when_present(self, selector):
        """Clicks the element once it is there, finding it again when a redraw
        replaced it before the click."""
        def click(driver):
            try:
                driver.find_element(By.CSS_SELECTOR, selector).click()
                return True
            except (NoSuchElementException, StaleElementReferenceException):
                return False
        self.client.wait(click, ROAD_WAIT_SECONDS)

    def client_chat_texts(self):
        return [m["text"] for m in self.client.call("list_chat_messages")["value"]]

    def test_person_grants_chats_takes_a_file_turns_the_mouse_off_and_closes(self):
        c, v = self.client, self.viewer
        self.assertTrue(v.call("save_operator_profile", {"username": USERNAME, "deviceName": "masa-2"})["ok"])
        sent = v.call("connect_to_device", {"targetId": c.by_id("connectionCode").text})
        self.assertTrue(sent["ok"], sent)

        # The request shows the operator's label as text.
        c.wait_for_id("permGrid", ROAD_WAIT_SECONDS)
        self.assertEqual(self.text_of("#secRequest .viewer-label"), USERNAME + " · masa-2")
        self.assertEqual(c.driver.find_elements(By.CSS_SELECTOR, "#secRequest .viewer-label *"), [])
        self.assert_not_injected()
        c.screenshot("e2e-client-request.png")

        for box in ("permKeyboard", "permAdmin"):
            self.click_when_present("#" + box)
        self.click_when_present("#acceptBtn")
        opened = v.wait_event(viewer_status(lambda p: p["channelEncrypted"] and p["remoteDesktopReady"]),
                              ROAD_WAIT_SECONDS)
        self.assertEqual(opened["payload"]["status"], "sessionOpen")
        v.wait_event(lambda e: e["event"] == "screen-frame", ROAD_WAIT_SECONDS)
        status = c.call("get_client_status")["value"]
        self.assertTrue(status["channelEncrypted"])
        self.assertEqual([status["permissions"][k] for k in
                          ("screen", "mouse", "keyboard", "files", "clipboard", "chat", "admin")],
                         [True, True, False, True, True, True, False])

        # The mouse is granted: the operator's move lands.
        self.assertTrue(v.call("send_mouse_event", {"event": {"type": "move", "x": 0.25, "y": 0.75}})["ok"])
        self.assertTrue(self.pointer_reaches(320, 600), self.pointer())
        parked = self.pointer()

        # The operator's message opens the chat window and is shown as text;
        # the person answers from the window's composer.
        self.assertTrue(v.call("send_chat_message", {"text": CHAT_TEXT})["ok"])
        c.switch_to_window_with_hash("#chat", ROAD_WAIT_SECONDS)
        c.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".bubble.theirs .bubble-text"), ROAD_WAIT_SECONDS)
        theirs = c.driver.find_element(By.CSS_SELECTOR, ".bubble.theirs .bubble-text")
        self.assertEqual(theirs.get_attribute("textContent"), CHAT_TEXT)
        self.assertEqual(c.driver.find_elements(By.CSS_SELECTOR, ".chat-list img, .chat-list script"), [])
        self.assert_not_injected()
        composer = c.driver.find_element(By.CSS_SELECTOR, ".chat-input")
        composer.send_keys("Merhaba, buyurun.")
        composer.send_keys(Keys.ENTER)
        v.wait_event(lambda e: e["event"] == "chat-message" and e["payload"]["status"] == "received"
                     and e["payload"]["text"] == "Merhaba, buyurun.", ROAD_WAIT_SECONDS)
        c.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".bubble.mine"), ROAD_WAIT_SECONDS)
        c.screenshot("e2e-chat-window.png")
        c.switch_to_window_with_hash("")

        # The operator offers a file; the person accepts it on the page.
        content = "rapor satırı\n" * 2000
        with open(self.offered, "w", encoding="utf-8") as out:
            out.write(content)
        offer = v.call("start_file_send")
        self.assertTrue(offer["ok"], offer)
        transfer_id = offer["result"]["transferId"]
        row = f'#fileList .transfer[data-transfer-id="{transfer_id}"]'
        c.wait(lambda d: self.text_of(row + " button[data-action=accept]") is not None, ROAD_WAIT_SECONDS)
        self.assertEqual(self.text_of(row + " .transfer-name"), FILE_NAME)
        self.click_when_present(row + " button[data-action=accept]")
        v.wait_event(lambda e: e["event"] == "file-transfer" and e["payload"]["transferId"] == transfer_id
                     and e["payload"]["status"] == "completed", ROAD_WAIT_SECONDS)
        c.wait(lambda d: "Tamamlandı" in (self.text_of(row) or ""), ROAD_WAIT_SECONDS)
        stored = self.text_of(row + " .transfer-path")
        self.assertEqual(os.path.basename(stored), FILE_NAME)
        with open(stored, encoding="utf-8") as text:
            self.assertEqual(text.read(), content)
        self.assertEqual(c.driver.find_elements(By.CSS_SELECTOR, "#fileList img"), [])
        self.assert_not_injected()
        c.screenshot("e2e-client-session.png")

        # Clipboard text both ways: the person sends theirs from the page; the
        # operator's arrives on the person's clipboard and is shown as text.
        self.own_clipboard(self.xvfb.display, CLIP_TO_OPERATOR)
        self.click_when_present("#pushClipboardBtn")
        v.wait_event(lambda e: e["event"] == "clipboard-share" and e["payload"]["direction"] == "receive"
                     and e["payload"]["status"] == "applied", ROAD_WAIT_SECONDS)
        self.assertTrue(self.clipboard_becomes(self.operator_xvfb.display, CLIP_TO_OPERATOR))
        self.own_clipboard(self.operator_xvfb.display, CLIP_TO_PERSON)
        pushed = v.call("push_clipboard_text")
        self.assertTrue(pushed["ok"], pushed)
        self.assertTrue(self.clipboard_becomes(self.xvfb.display, CLIP_TO_PERSON))
        c.wait(lambda d: self.text_of("#secClipboard .clip-preview") == CLIP_TO_PERSON, ROAD_WAIT_SECONDS)
        self.assertEqual(c.driver.find_elements(By.CSS_SELECTOR, "#secClipboard b"), [])
        self.assert_not_injected()

        # The person turns the mouse off in the window: a later move never
        # lands, while a chat message sent after it arrives.
        self.click_when_present("#permMouse")
        self.click_when_present("#updatePermsBtn")
        c.wait(lambda d: not c.call("get_client_status")["value"]["permissions"]["mouse"], ROAD_WAIT_SECONDS)
        # (The operator's side may already refuse the move itself.)
        v.call("send_mouse_event", {"event": {"type": "move", "x": 0.75, "y": 0.25}})
        self.assertTrue(v.call("send_chat_message", {"text": "fare kapalı mı?"})["ok"])
        c.wait(lambda d: "fare kapalı mı?" in self.client_chat_texts(), ROAD_WAIT_SECONDS)
        self.assertEqual(self.pointer(), parked)

        # The person ends the session; the operator's side closes.
        self.click_when_present("#disconnectBtn")
        c.wait_for_text("statusBadge", "Bağlantı bekleniyor", ROAD_WAIT_SECONDS)
        v.wait_event(viewer_status(lambda p: p["sessionId"] is None), ROAD_WAIT_SECONDS)

        # Closing the main window ends the program, the chat window with it.
        c.click_and_close(c.driver.find_element(By.CSS_SELECTOR, "[data-window-action=close]"))
        self.assertEqual(c.exit_code(), 0)

if __name__ == "__main__":
    unittest.main()
