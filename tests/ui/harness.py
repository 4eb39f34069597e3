"""Runs the real client program in a WebKit window under a private Xvfb and
drives it with WebDriver (WebKitWebDriver + selenium).

Each ClientSession gets fresh data, configuration and web-view folders, so the
device identity and the stored page choices start empty. The program is started
through a small wrapper that records its exit code."""
import json
import os
import shutil
import signal
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

import urllib3.exceptions
from selenium import webdriver
from selenium.common.exceptions import (
    NoSuchWindowException,
    StaleElementReferenceException,
    WebDriverException,
)
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import WebDriverWait
from selenium.webdriver.webkitgtk.options import Options

PRODUCT_NAME = "Kavdo Client"  # the browser name the program reports to WebDriver
WEBDRIVER = os.environ.get("TY_WEBDRIVER", "/usr/bin/WebKitWebDriver")
WAIT_SECONDS = 60  # generous: many tests may start WebKit at once
# One WebDriver command that takes longer than this is taken for a stuck program:
# the command fails and the processes' threads are printed, instead of the test
# hanging until the suite's time-out ends it without a word.
COMMAND_SECONDS = 90
RemoteConnection.set_timeout(COMMAND_SECONDS)


# Servers the tests start end with the test process, also when it is killed
# (a time-out, a crash) before it could stop them.
END_WITH_TEST = ["setpriv", "--pdeathsig", "TERM"]


def client_binary():
    path = os.environ.get("TY_CLIENT_BINARY", "")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("TY_CLIENT_BINARY does not name the built tessary-client")
    return path


def artifacts_dir():
    path = os.environ.get("TY_UI_ARTIFACTS") or os.path.join(tempfile.gettempdir(), "ty-ui-artifacts")
    os.makedirs(path, exist_ok=True)
    return path


def parent_of(pid):
    """The parent's process id, or None when the process is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            # The name may hold spaces and brackets: the parent's id follows the last ')'.
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def descendants(pid):
    """The processes below pid, children before their own children."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        parent = parent_of(entry)
        if parent is not None:
            parents.setdefault(parent, []).append(int(entry))
    found, queue = [], [pid]
    while queue:
        children = parents.get(queue.pop(0), [])
        found += children
        queue += children
    return found


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return ""


class Xvfb:
    """A private X server; the display number is chosen by the server itself."""

    def __init__(self, width=1280, height=800):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            END_WITH_TEST + ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "+extension", "RANDR"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not report a display")
        self.display = f":{number}"

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


REPO_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


class ApiServer:
    """The project's API server on 127.0.0.1 with certificates made for this run."""

    def __init__(self, allow_requests_without_operator=False):
        binary = os.environ.get("TY_SERVER_BINARY", "")
        if not binary or not os.access(binary, os.X_OK):
            raise RuntimeError("TY_SERVER_BINARY does not name the built tessary-server")
        self.dir = tempfile.mkdtemp(prefix="ty-ui-server-")
        certs = os.path.join(self.dir, "certs")
        subprocess.run(["bash", os.path.join(REPO_ROOT, "scripts", "make-dev-certs.sh"), certs],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ca_file = os.path.join(certs, "local.crt")
        self.process = subprocess.Popen(
            END_WITH_TEST + [binary, "--listen", "127.0.0.1:0", "--cert", os.path.join(certs, "server.crt"),
             "--key", os.path.join(certs, "server.key"), "--db", os.path.join(self.dir, "server.db"),
             "--log-dir", os.path.join(self.dir, "logs"), "--tcp-relay-port", "off"]
            + (["--allow-requests-without-operator"] if allow_requests_without_operator else []),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.port = None
        for line in self.process.stderr:
            if "listening on https://" in line:
                self.port = int(line.rsplit(":", 1)[1])
                break
        if self.port is None:
            self.stop()
            raise RuntimeError("tessary-server did not start")
        # The server keeps writing its log lines: keep the pipe drained.
        self.drain = threading.Thread(target=lambda: [None for _ in self.process.stderr], daemon=True)
        self.drain.start()
        self.url = f"https://127.0.0.1:{self.port}"

    def post(self, path, body):
        """POSTs a JSON body; returns (status, parsed answer)."""
        context = ssl.create_default_context(cafile=self.ca_file)
        request = urllib.request.Request(self.url + path, data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"}, method="POST")
        try:
            with urllib.request.urlopen(request, context=context, timeout=10) as answer:
                return answer.status, json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"null")

    def get(self, path):
        context = ssl.create_default_context(cafile=self.ca_file)
        try:
            with urllib.request.urlopen(self.url + path, context=context, timeout=10) as answer:
                return answer.status, json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"null")

    def client_config(self, locale="tr", theme="dark"):
        return (
            "[app]\n"
            "phase = 36\n"
            f'default_locale = "{locale}"\n'
            f'default_theme = "{theme}"\n'
            'log_level = "info"\n'
            "[network]\n"
            f'signaling_url = "{self.url}"\n'
            f'api_url = "{self.url}"\n'
            'relay_url = ""\n'
        )

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class ClientSession:
    """One run of tessary-client under WebDriver."""

    def __init__(self, display, server=None, app_toml=None, extra_env=None):
        self.home = tempfile.mkdtemp(prefix="ty-ui-")
        self.exit_file = os.path.join(self.home, "exit-code")
        self.env = {
            "DISPLAY": display,
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "TESSARY_AUTOMATION": "1",
            "NO_AT_BRIDGE": "1",
        }
        if server is not None:
            self.env["TY_TLS_CERT"] = server.ca_file
            if app_toml is None:
                app_toml = server.client_config()
        if extra_env:
            self.env.update(extra_env)
        if app_toml is not None:
            self.write_app_toml(app_toml)
        self.wrapper = self._write_wrapper()
        self.webdriver_log = os.path.join(self.home, "webdriver.log")
        self.driver = None
        self.stuck = []  # processes of a session that stopped answering

    def write_app_toml(self, text):
        # The client role's configuration folder under the roaming data folder.
        folder = os.path.join(self.env["XDG_DATA_HOME"], "tessary", "Tessary Client", "config")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "app.toml"), "w", encoding="utf-8") as out:
            out.write(text)

    def _write_wrapper(self):
        path = os.path.join(self.home, "tessary-client-under-test")
        with open(path, "w", encoding="utf-8") as out:
            out.write("#!/bin/sh\n")
            out.write(f"\"{client_binary()}\" \"$@\"\n")
            out.write(f"echo $? > \"{self.exit_file}\"\n")
        os.chmod(path, stat.S_IRWXU)
        return path

    def start(self):
        saved = dict(os.environ)
        os.environ.update(self.env)
        try:
            options = Options()
            options.binary_location = self.wrapper
            options.set_capability("browserName", PRODUCT_NAME)
            try:
                self.driver = webdriver.WebKitGTK(executable_path=WEBDRIVER, options=options,
                                                  service_log_path=self.webdriver_log)
            except urllib3.exceptions.TimeoutError:
                self.report_stuck("newSession")
                raise
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self._watch_commands()
        return self.driver

    # ---- a program that stops answering ----
    def _watch_commands(self):
        execute = self.driver.execute

        def watched(command, params=None):
            try:
                return execute(command, params)
            except urllib3.exceptions.TimeoutError:
                self.report_stuck(command)
                raise
        self.driver.execute = watched

    def _session_processes(self):
        """This session's WebKitWebDriver, then the program and the processes it started."""
        for pid in descendants(os.getpid()):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if self.wrapper.encode() not in f.read():
                        continue
            except OSError:
                continue
            driver = parent_of(pid)
            if driver is not None:
                return [driver], descendants(pid)
        return [], []

    def report_stuck(self, command):
        """Prints where the program's threads stand and the driver's log, and marks
        the session's processes to be killed rather than asked to quit."""
        driver, program = self._session_processes()
        report = [f"WebDriver command {command!r} got no answer in {COMMAND_SECONDS} s"]
        for pid in program:
            if process_name(pid) == "bwrap":
                continue  # WebKit's sandbox launcher: nothing of ours runs there
            report.append(f"--- threads of {process_name(pid)} ({pid}) ---")
            try:
                trace = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 20"],
                                       capture_output=True, text=True, timeout=60)
                report.append(trace.stdout[-30000:])
            except FileNotFoundError:
                report.append("(gdb is not installed)")
            except subprocess.TimeoutExpired:
                report.append("(gdb did not finish)")
        try:
            with open(self.webdriver_log, encoding="utf-8", errors="replace") as f:
                report.append("--- end of the WebKitWebDriver log ---")
                report += f.readlines()[-60:]
        except OSError:
            pass
        print("\n".join(line.rstrip("\n") for line in report), file=sys.stderr, flush=True)
        self.stuck = driver + program

    def _kill_stuck(self):
        for pid in self.stuck:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.stuck = []
        self.driver = None

    # ---- waiting and reading ----
    def wait(self, condition, seconds=WAIT_SECONDS):
        # The page redraws lists (chat bubbles, transfers) while a condition
        # looks at them; an element gone between finding and reading it means
        # "look again", not a failure.
        return WebDriverWait(
            self.driver, seconds, poll_frequency=0.1, ignored_exceptions=(StaleElementReferenceException,)
        ).until(condition)

    def wait_for_id(self, element_id, seconds=WAIT_SECONDS):
        return self.wait(ec.presence_of_element_located((By.ID, element_id)), seconds)

    def wait_for_text(self, element_id, text, seconds=WAIT_SECONDS):
        self.wait(ec.text_to_be_present_in_element((By.ID, element_id), text), seconds)
        return self.driver.find_element(By.ID, element_id)

    def by_id(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def script(self, source, *args):
        return self.driver.execute_script(source, *args)

    def call(self, command, args=None):
        """Calls a command of the program from the page; returns {ok, value}."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__TY__.call(arguments[0], arguments[1]).then("
            "  (value) => done({ok: true, value}), (error) => done({ok: false, value: String(error)}));",
            command, args or {})

    def dispatch(self, event, payload):
        """Delivers an event to the page's listeners as the back end would."""
        self.script("window.__TY_DISPATCH__(arguments[0], arguments[1]);", event, payload)

    def click_and_close(self, element):
        """Clicks an element whose click closes the window: the click command
        itself may then fail because its window went away."""
        try:
            element.click()
        except WebDriverException:
            pass

    def screenshot(self, name):
        # Let the images load and the last change reach the screen first.
        self.wait(lambda d: d.execute_script(
            "return Array.from(document.images).every((image) => image.complete)"))
        self.driver.execute_async_script(
            "const done = arguments[0];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        path = os.path.join(artifacts_dir(), name)
        self.driver.save_screenshot(path)
        return path

    def switch_to_window_with_hash(self, fragment, seconds=WAIT_SECONDS):
        def find(driver):
            for handle in driver.window_handles:
                driver.switch_to.window(handle)
                if driver.execute_script("return location.hash") == fragment:
                    return handle
            return False
        return self.wait(find, seconds)

    def exit_code(self, seconds=WAIT_SECONDS):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                with open(self.exit_file, encoding="utf-8") as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        raise TimeoutError("the program did not end")

    def restart(self):
        """Ends the program and starts it again with the same folders."""
        self.quit_driver()
        try:
            os.remove(self.exit_file)
        except FileNotFoundError:
            pass
        return self.start()

    def quit_driver(self):
        if self.stuck:
            self._kill_stuck()
        if self.driver is not None:
            try:
                self.driver.quit()
            except (NoSuchWindowException, WebDriverException):
                pass  # the program's window is gone already: the session is over
            self.driver = None

    def stop(self):
        self.quit_driver()
        shutil.rmtree(self.home, ignore_errors=True)
