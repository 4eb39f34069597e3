"""A connection request made at the real server reaches the page of the real
program: its label is shown as text, the person unticks permissions, accepts
through the page and ends the session with Disconnect."""
import unittest
import urllib.parse

from selenium.webdriver.common.by import By

from harness import ApiServer, ClientSession, Xvfb

LABEL = '<img src=x onerror="window.__injected=1"><b>Destek</b>'
BOXES = ["permScreen", "permMouse", "permKeyboard", "permFiles", "permClipboard", "permChat", "permAdmin"]
REQUEST_WAIT_SECONDS = 40  # the idle client polls its inbox every 5 s
PRESENCE_WAIT_SECONDS = 15  # round 0 of the client loop reports at once


class RequestFlowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb()
        cls.server = ApiServer(allow_requests_without_operator=True)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.xvfb.stop()

    def setUp(self):
        self.session = ClientSession(self.xvfb.display, server=self.server)
        self.addCleanup(self.session.stop)
        self.session.start()
        self.session.wait_for_id("connectionCode")

    def wait_for_presence(self):
        """The directory state once the client loop reported to the server."""
        s = self.session
        s.wait(lambda d: s.call("get_directory_status")["value"]["state"] != "idle", PRESENCE_WAIT_SECONDS)
        return s.call("get_directory_status")["value"]["state"]

    def test_request_accept_with_chosen_permissions_and_disconnect(self):
        s = self.session
        self.assertEqual(self.wait_for_presence(), "online")
        s.wait_for_text("directoryStatus", "çevrimiçi")
        display_id = s.by_id("connectionCode").text
        status, answer = self.server.post("/v1/signaling/requests",
                                          {"displayId": display_id, "viewerLabel": LABEL, "operatorToken": ""})
        self.assertEqual(status, 200, answer)

        s.wait_for_id("permGrid", REQUEST_WAIT_SECONDS)
        s.wait_for_text("statusBadge", "Bağlantı isteği")
        label = s.driver.find_element(By.CSS_SELECTOR, "#secRequest .viewer-label")
        self.assertEqual(label.get_attribute("textContent"), LABEL)
        self.assertEqual(label.find_elements(By.CSS_SELECTOR, "*"), [])
        self.assertIsNone(s.script("return window.__injected === undefined ? null : window.__injected"))
        self.assertEqual([s.by_id(b).is_selected() for b in BOXES], [True] * 7)
        s.screenshot("client-main-request.png")

        for box in ("permKeyboard", "permAdmin"):
            s.by_id(box).click()
        s.by_id("acceptBtn").click()
        s.wait_for_text("statusBadge", "İstek kabul edildi")
        self.assertEqual([s.by_id(b).is_selected() for b in BOXES],
                         [True, True, False, True, True, True, False])
        self.assertTrue(s.by_id("disconnectBtn").is_enabled())
        self.assertFalse(s.by_id("acceptBtn").is_enabled())

        # The server hands the requester its session.
        query = urllib.parse.urlencode({"claim": answer["claimSecret"]})
        status, request = self.server.get(f"/v1/signaling/requests/{answer['requestId']}?{query}")
        self.assertEqual(status, 200, request)
        self.assertEqual(request.get("status"), "accepted", request)

        s.by_id("disconnectBtn").click()
        s.wait_for_text("statusBadge", "Bağlantı bekleniyor")
        self.assertEqual(s.driver.find_elements(By.ID, "secRequest"), [])


if __name__ == "__main__":
    unittest.main()
