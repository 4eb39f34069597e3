"""The frameless main window's own title bar, in the real program."""
import unittest

from selenium.webdriver.common.by import By

from harness import ClientSession, Xvfb


class TitleBarTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.stop()

    def setUp(self):
        self.session = ClientSession(self.xvfb.display)
        self.addCleanup(self.session.stop)
        self.session.start()

    def test_buttons_drag_regions_and_close_ends_the_program_with_code_0(self):
        s = self.session
        s.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "header.titlebar"))
        header = s.driver.find_element(By.CSS_SELECTOR, "header.titlebar")
        labels = [b.get_attribute("title") for b in header.find_elements(By.TAG_NAME, "button")]
        self.assertEqual(labels, ["Simge durumuna küçült", "Ekranı kapla", "Kapat"])
        for selector in ("header.titlebar", ".titlebar-mark", ".titlebar-title"):
            element = s.driver.find_element(By.CSS_SELECTOR, selector)
            self.assertIsNotNone(element.get_attribute("data-ty-drag-region"), selector)
        self.assertTrue(s.script("return document.documentElement.classList.contains('custom-frame')"))

        # The title text follows the document title.
        s.script("document.title = 'Başlık <b>x</b>';")
        s.wait(lambda d: d.find_element(By.CSS_SELECTOR, ".titlebar-title").get_attribute("textContent") == "Başlık <b>x</b>")

        # The frame and the maximize button's icon follow the window's state
        # (Xvfb has no window manager, so the state itself does not change here).
        maximized = s.driver.execute_async_script(
            "const done = arguments[0];"
            "window.__TY__.currentWindow.isMaximized().then(done, () => done(false));")
        icon = "icon-restore" if maximized else "icon-maximize"
        s.wait(lambda d: d.find_elements(By.CSS_SELECTOR, f"[data-window-action=maximize] .{icon}"))
        self.assertEqual(s.script("return document.body.classList.contains('maximized')"), maximized)

        s.click_and_close(header.find_element(By.CSS_SELECTOR, "[data-window-action=close]"))
        self.assertEqual(s.exit_code(), 0)


if __name__ == "__main__":
    unittest.main()
