"""The servers a window test starts do not outlive it: a test process killed
before it could stop them (a time-out, a crash) takes its Xvfb and API server
with it."""
import os
import subprocess
import sys
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class HarnessTest(unittest.TestCase):
    def test_servers_end_with_a_killed_test_process(self):
        dying_test = textwrap.dedent("""
            import os, sys
            sys.path.insert(0, sys.argv[1])
            from harness import ApiServer, Xvfb
            xvfb, server = Xvfb(), ApiServer()
            print(xvfb.process.pid, server.process.pid, flush=True)
            os.kill(os.getpid(), 9)
            """)
        finished = subprocess.run([sys.executable, "-c", dying_test, HERE],
                                  capture_output=True, text=True, timeout=120)
        pids = [int(pid) for pid in finished.stdout.split()]
        self.assertEqual(len(pids), 2, finished.stderr)
        deadline = time.monotonic() + 30
        while any(running(pid) for pid in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = [pid for pid in pids if running(pid)]
        for pid in left:
            os.kill(pid, 9)
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
