"""The main window of the real program against the real API server: the client
view drawn from the program's own ClientStatus, in both languages and themes,
and the page's handling of back-end values."""
import copy
import unittest

from selenium.webdriver.common.by import By

from harness import ApiServer, ClientSession, Xvfb

MARKUP = '<img src=x onerror="window.__injected=1"><b>kalın</b>'
BOXES = ["permScreen", "permMouse", "permKeyboard", "permFiles", "permClipboard", "permChat", "permAdmin"]


class ClientWindowTest(unittest.TestCase):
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

    def real_status(self):
        reply = self.session.call("get_client_status")
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def ticks(self):
        return [self.session.by_id(box).is_selected() for box in BOXES]

    def assert_not_injected(self):
        self.assertIsNone(self.session.script("return window.__injected === undefined ? null : window.__injected"))

    def test_views_in_both_languages_and_themes(self):
        s = self.session
        status = self.real_status()
        self.assertRegex(status["displayId"], r"^\d")
        self.assertEqual(s.by_id("connectionCode").text, status["displayId"])
        self.assertEqual(status["status"], "waiting")
        # The server line shows the state of the program's presence reports.
        lines = {"online": "Sunucu: çevrimiçi bildirildi", "unreachable": "Sunucu: ulaşılamadı",
                 "rejected": "Sunucu: cihaz kanıtı reddedildi", "unconfigured": "Sunucu: adres tanımlı değil"}

        def server_line_matches(driver):
            state = s.call("get_directory_status")["value"]["state"]
            return driver.find_element(By.ID, "directoryStatus").text == lines.get(state, "Sunucu: bildirim bekleniyor")
        s.wait(server_line_matches)
        self.assertEqual(s.driver.title, "Kavdo — İstemci")

        expected = {
            ("tr", "dark"): ("EN", "Açık", "Durum: Bağlantı bekleniyor"),
            ("tr", "light"): ("EN", "Koyu", "Durum: Bağlantı bekleniyor"),
            ("en", "light"): ("TR", "Dark", "Status: Waiting for connection"),
            ("en", "dark"): ("TR", "Light", "Status: Waiting for connection"),
        }
        order = [("tr", "dark"), ("tr", "light"), ("en", "light"), ("en", "dark")]
        for index, (locale, theme) in enumerate(order):
            if index > 0:
                previous = order[index - 1]
                toggle = "langToggle" if previous[0] != locale else "themeToggle"
                s.by_id(toggle).click()
            lang_label, theme_label, badge = expected[(locale, theme)]
            s.wait_for_text("langToggle", lang_label)
            s.wait_for_text("statusBadge", badge)
            self.assertEqual(s.by_id("themeToggle").text, theme_label)
            self.assertEqual(s.script("return document.documentElement.dataset.theme"), theme)
            self.assertEqual(s.script("return localStorage.getItem('ty.locale')"), None if index < 2 else locale)
            # Title bar labels stay Turkish whatever the language.
            self.assertEqual(s.driver.find_element(By.CSS_SELECTOR, "[data-window-action=close]").get_attribute("title"),
                             "Kapat")
            s.screenshot(f"client-main-{locale}-{theme}.png")

        # The stored choices outlive the program.
        s.restart()
        s.wait_for_text("langToggle", "TR")
        self.assertEqual(s.by_id("themeToggle").text, "Light")
        self.assertEqual(s.script("return document.documentElement.dataset.theme"), "dark")

    def test_request_grid_keeps_unsaved_ticks_and_shows_labels_as_text(self):
        s = self.session
        status = self.real_status()
        incoming = copy.deepcopy(status)
        incoming.update(status="incoming", canAccept=True, canReject=True,
                        pendingRequest={"requestId": "r-1", "viewerLabel": MARKUP,
                                        "createdUnixMs": 1, "testOnly": False})
        s.dispatch("client-status", incoming)
        s.wait_for_id("permGrid")
        self.assertEqual(self.ticks(), [True] * 7)
        label = s.driver.find_element(By.CSS_SELECTOR, "#secRequest .viewer-label")
        self.assertEqual(label.get_attribute("textContent"), MARKUP)
        self.assertEqual(label.find_elements(By.CSS_SELECTOR, "*"), [])
        self.assert_not_injected()

        s.by_id("permMouse").click()
        s.dispatch("client-status", incoming)
        s.wait_for_id("permGrid")
        self.assertEqual(self.ticks(), [True, False, True, True, True, True, True])

        # The real back end has no such request: its sentence is shown and the
        # ticks stay.
        s.by_id("acceptBtn").click()
        s.wait(lambda d: d.find_element(By.ID, "clientError").text != "")
        self.assertEqual(self.ticks(), [True, False, True, True, True, True, True])

        # Back to waiting: the ticks are dropped, the next request starts full.
        s.dispatch("client-status", status)
        s.wait(lambda d: not d.find_elements(By.ID, "permGrid"))
        s.dispatch("session-ended", {"reason": "expired"})
        s.wait_for_text("secCode", "Oturum süresi doldu")
        s.dispatch("client-status", incoming)
        s.wait_for_id("permGrid")
        self.assertEqual(self.ticks(), [True] * 7)
        self.assertNotIn("Oturum süresi doldu", s.by_id("secCode").text)

    def test_session_cards_show_peer_values_as_text(self):
        s = self.session
        accepted = copy.deepcopy(self.real_status())
        accepted.update(status="accepted", canDisconnect=True, channelEncrypted=True,
                        secureSessionId="0123456789abcdef0123456789abcdef",
                        permissions={k: True for k in ("screen", "mouse", "keyboard", "files", "clipboard", "chat", "admin")})
        s.dispatch("client-status", accepted)
        s.wait_for_id("filePanel")
        s.dispatch("file-transfer", {"transferId": "t-1", "name": MARKUP, "size": 2048, "bytesDone": 1024,
                                      "direction": "receive", "status": "offered", "speedBps": 512, "etaSecs": 2,
                                      "path": None, "error": None, "byRemote": True})
        s.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#fileList .transfer"))
        name = s.driver.find_element(By.CSS_SELECTOR, "#fileList .transfer-name")
        self.assertEqual(name.get_attribute("textContent"), MARKUP)
        # A progress update keeps the name the offer gave.
        s.dispatch("file-transfer", {"transferId": "t-1", "name": "", "size": 0, "bytesDone": 2048,
                                      "direction": "receive", "status": "transferring", "speedBps": 512, "etaSecs": 0,
                                      "path": None, "error": None, "byRemote": False})
        s.wait(lambda d: "Aktarılıyor" in d.find_element(By.ID, "fileList").text)
        self.assertEqual(s.driver.find_element(By.CSS_SELECTOR, "#fileList .transfer-name").get_attribute("textContent"),
                         MARKUP)
        s.dispatch("clipboard-share", {"direction": "receive", "status": "applied", "preview": MARKUP,
                                        "chars": 44, "error": None})
        s.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#secClipboard .clip-preview"))
        self.assertEqual(s.driver.find_element(By.CSS_SELECTOR, ".clip-preview").get_attribute("textContent"), MARKUP)
        s.dispatch("remote-browse", "")
        s.wait_for_text("remoteBrowse", "Bu bilgisayar")
        s.dispatch("remote-browse", MARKUP)
        s.wait(lambda d: d.find_element(By.CSS_SELECTOR, "#remoteBrowse .path").get_attribute("textContent") == MARKUP)
        self.assertEqual(s.driver.find_elements(By.CSS_SELECTOR, "#secFiles img, #secFiles b, #secClipboard b"), [])
        self.assert_not_injected()
        s.screenshot("client-main-session-cards.png")


if __name__ == "__main__":
    unittest.main()
