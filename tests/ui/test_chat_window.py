"""The chat window of the real program: opened by its command, drawn in its
own window, peer texts shown as text, and the composer wired to the real
commands."""
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from harness import ApiServer, ClientSession, Xvfb

MARKUP = '<img src=x onerror="window.__injected=1"><script>window.__injected=2</script>'


class ChatWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb()
        cls.server = ApiServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.xvfb.stop()

    def setUp(self):
        self.session = ClientSession(self.xvfb.display, server=self.server)
        self.addCleanup(self.session.stop)
        self.session.start()
        self.session.wait_for_id("connectionCode")

    def test_chat_window_shows_messages_as_text_and_sends_through_the_back_end(self):
        s = self.session
        reply = s.call("show_chat_window")
        self.assertTrue(reply["ok"], reply)
        s.switch_to_window_with_hash("#chat")
        s.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".chat-panel"))
        self.assertTrue(s.script("return document.body.classList.contains('chat-window')"))
        self.assertIn("Henüz mesaj yok.", s.driver.find_element(By.CSS_SELECTOR, ".chat-list").text)
        self.assertIsNotNone(s.driver.find_element(By.CSS_SELECTOR, ".chat-header").get_attribute("data-ty-drag-region"))

        s.dispatch("chat-message", {"messageId": "m-1", "sessionId": "s", "sender": "viewer", "text": MARKUP,
                                    "timestampUnixMs": 1700000000000, "status": "received", "error": None})
        s.dispatch("chat-message", {"messageId": "m-2", "sessionId": "s", "sender": "client",
                                    "text": "Merhaba, ekranımı görüyor musunuz?",
                                    "timestampUnixMs": "1700000060000", "status": "sent", "error": None})
        s.dispatch("chat-message", {"messageId": "m-1", "sessionId": "s", "sender": "viewer", "text": "again",
                                    "timestampUnixMs": 1, "status": "received", "error": None})
        s.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, ".bubble")) == 2)
        theirs = s.driver.find_element(By.CSS_SELECTOR, ".bubble.theirs .bubble-text")
        self.assertEqual(theirs.get_attribute("textContent"), MARKUP)
        self.assertEqual(s.driver.find_elements(By.CSS_SELECTOR, ".chat-list img, .chat-list script"), [])
        self.assertIsNone(s.script("return window.__injected === undefined ? null : window.__injected"))
        self.assertEqual(len(s.driver.find_elements(By.CSS_SELECTOR, ".bubble.mine .bubble-time")), 1)

        s.dispatch("chat-typing", {"active": True})
        s.wait(lambda d: d.find_element(By.CSS_SELECTOR, ".chat-typing").is_displayed())
        self.assertIn("Operatör yazıyor", s.driver.find_element(By.CSS_SELECTOR, ".chat-typing").text)
        s.screenshot("chat-window.png")

        # No session is open: the back end refuses the message, the text stays.
        composer = s.driver.find_element(By.CSS_SELECTOR, ".chat-input")
        composer.send_keys("selam")
        composer.send_keys(Keys.ENTER)
        s.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".chat-error"))
        self.assertNotEqual(s.driver.find_element(By.CSS_SELECTOR, ".chat-error").text, "")
        self.assertEqual(composer.get_attribute("value"), "selam")
        self.assertEqual(len(s.driver.find_elements(By.CSS_SELECTOR, ".bubble")), 2)

        # The close button hides the window; shown again, it keeps its messages.
        s.driver.find_element(By.CSS_SELECTOR, "[data-chat-action=close]").click()
        s.wait(lambda d: s.call("plugin:window|is_visible") == {"ok": True, "value": False})
        self.assertTrue(s.call("show_chat_window")["ok"])
        s.wait(lambda d: s.call("plugin:window|is_visible") == {"ok": True, "value": True})
        self.assertEqual(len(s.driver.find_elements(By.CSS_SELECTOR, ".bubble")), 2)

        # The back end's status without a session hides the window again.
        status = s.call("get_client_status")["value"]
        s.dispatch("client-status", status)
        s.wait(lambda d: s.call("plugin:window|is_visible") == {"ok": True, "value": False})

        # Closing the main window ends the program, the hidden chat window with it.
        s.switch_to_window_with_hash("")
        s.click_and_close(s.driver.find_element(By.CSS_SELECTOR, "[data-window-action=close]"))
        self.assertEqual(s.exit_code(), 0)


if __name__ == "__main__":
    unittest.main()
