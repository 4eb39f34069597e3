"""The frameless main window's own title bar, in the real program."""
import unittest

from selenium.common.exceptions import WebDriverException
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

        # The page may query its window but not reshape, hide or create windows.
        self.assertTrue(s.call("plugin:window|is_visible")["ok"])
        for command, args in (("plugin:window|set_size", {"width": 500, "height": 700}),
                              ("plugin:window|hide", {}), ("plugin:window|show", {}),
                              ("plugin:window|unminimize", {})):
            reply = s.call(command, args)
            self.assertFalse(reply["ok"], command)
            self.assertIn("not allowed", reply["value"], command)

        # The policy keeps the page to its own origin: no network request of its
        # own, no inline script; data URLs serve as images.
        outcome = s.driver.execute_async_script("""
            const done = arguments[0];
            const violations = [];
            document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
            const inline = document.createElement('script');
            inline.textContent = 'window.__inlineRan = true;';
            document.body.appendChild(inline);
            const image = new Image();
            const loaded = new Promise((resolve) => { image.onload = () => resolve(true); image.onerror = () => resolve(false); });
            image.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACwAAAAAAQABAAA=';
            const fetched = fetch('http://127.0.0.1:9/').then(() => 'fetched', () => 'blocked');
            Promise.all([fetched, loaded]).then(([request, image]) =>
                setTimeout(() => done({request, image, inline: window.__inlineRan === true, violations}), 50));
        """)
        self.assertEqual(outcome["request"], "blocked")
        self.assertTrue(outcome["image"])
        self.assertFalse(outcome["inline"])
        self.assertTrue(any(v.startswith("connect-src") for v in outcome["violations"]), outcome)

        s.click_and_close(header.find_element(By.CSS_SELECTOR, "[data-window-action=close]"))
        self.assertEqual(s.exit_code(), 0)


class AutomationSwitchTest(unittest.TestCase):
    """A normal run of the program refuses to be driven."""

    def test_sessions_are_refused_unless_the_variable_says_1(self):
        xvfb = Xvfb()
        self.addCleanup(xvfb.stop)
        for value in ("", "0", "yes"):
            session = ClientSession(xvfb.display, extra_env={"TESSARY_AUTOMATION": value})
            self.addCleanup(session.stop)
            with self.assertRaises(WebDriverException, msg=repr(value)):
                session.start()


if __name__ == "__main__":
    unittest.main()
