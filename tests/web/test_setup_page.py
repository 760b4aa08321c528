#!/usr/bin/python3
"""The Alpaca server's setup and control page in a real browser: Debian's headless Chromium,
driven through chromedriver with Selenium, against the real server and the simulator. Each test
starts its own simulator and server on free ports, with its own folder and settings file. What
reached the mount is read from the simulator's log, not from the page.

    test_setup_page.py --sim SIM --server SERVER --plugin PLUGIN --out DIR [unittest args]
"""

import argparse
import configparser
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chromium.remote_connection import ChromiumRemoteConnection
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

ARGS = None
LAT, LON = "+89.0", "5.0"  # near the pole, so a planet north of the equator is up at any hour


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_process(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def browser_path():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        p = shutil.which(name)
        if p:
            return p
    raise RuntimeError("no Chromium on PATH")


class Rig:
    """The simulator on a pseudo-terminal and the Alpaca server on it."""

    def __init__(self, folder, extra=()):
        self.folder = folder
        self.sim_log = os.path.join(folder, "sim.jsonl")
        self.config = os.path.join(folder, "alpaca.ini")
        tty = os.path.join(folder, "tty")
        self.files = [open(os.path.join(folder, "sim.err"), "w")]
        self.sim = subprocess.Popen([ARGS.sim, "--link", tty, "--log", self.sim_log],
                                    stdout=subprocess.PIPE, stderr=self.files[0])
        self.sim.stdout.readline()  # the device path: the pty is open
        for attempt in range(5):
            self.port = free_port()
            argv = [ARGS.server, "--plugin", ARGS.plugin, "--port", tty, "--lat", LAT, "--lon", LON,
                    "--config", self.config, "--http-port", str(self.port), "--discovery-port", "0"] + list(extra)
            self.err_path = os.path.join(folder, "server.err")
            self.files.append(open(self.err_path, "w"))
            self.server = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.files[-1])
            line = self.server.stdout.readline().decode()
            if "listening" in line:
                break
            self.server.wait()
            if "cannot listen" not in open(self.err_path).read() or attempt == 4:
                raise RuntimeError("the server did not start: " + open(self.err_path).read())
        self.base = "http://127.0.0.1:%d" % self.port

    def close(self):
        for p in (self.server, self.sim):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            p.stdout.close()
        for f in self.files:
            f.close()

    # --- what reached the mount -------------------------------------------------------------
    def entries(self):
        """The simulator's log, one object a line; a line it is still writing is passed over."""
        with open(self.sim_log) as f:
            for line in f:
                try:
                    yield json.loads(line)
                except ValueError:
                    continue

    def frames(self):
        """Every frame the simulator received, with its own time: [(t, frame)]."""
        return [(e["t"], e["frame"]) for e in self.entries() if e.get("dir") == "rx"]

    def last_state(self):
        state = None
        for e in self.entries():
            if "state" in e:
                state = e["state"]
        return state

    def wait_reads(self, after, count=2, timeout=10.0):
        """Waits until the simulator has received COUNT queries after AFTER (its own time): the
        server's status reads have gone round since, so what it took before has reached the
        mount, or never will. Whether they came."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if sum(1 for t, f in self.frames() if t > after and "?" in f) >= count:
                return True
            time.sleep(0.05)
        return False

    def wait_frame(self, pred, timeout=10.0, after=0.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for t, f in self.frames():
                if t >= after and pred(f):
                    return t, f
            time.sleep(0.05)
        return None


class PageTest(unittest.TestCase):
    extra = ()
    browser_args = ()  # a test class's own Chromium flags

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="web-", dir=ARGS.out)
        self.rig = Rig(self.folder, self.extra)
        self.addCleanup(self.rig.close)
        self.driver = self.start_browser()
        if self.driver:
            self.addCleanup(self.driver.quit)

    def start_browser(self):
        # chromedriver and Chromium started here, each on a free port and reached at 127.0.0.1:
        # Selenium's own Service reaches chromedriver by "localhost", and chromedriver reaches a
        # browser it starts by "localhost" too, neither of which a machine with an empty
        # /etc/hosts resolves. chromedriver attaches to the running browser instead.
        o = webdriver.ChromeOptions()
        o.debugger_address = "127.0.0.1:%d" % self.start_chromium()
        o.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        connection = ChromiumRemoteConnection(remote_server_addr=self.start_chromedriver(), vendor_prefix="goog",
                                              browser_name="chrome", keep_alive=True)
        driver = webdriver.Remote(command_executor=connection, options=o)
        driver.set_window_size(1100, 1400)
        return driver

    def start_chromium(self):
        profile = os.path.join(self.folder, "chromium")
        args = [browser_path(), "--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                "--window-size=1100,1400", "--user-data-dir=" + profile, *self.browser_args]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to start as root without it
        log = open(os.path.join(self.folder, "chromium.log"), "w")
        self.addCleanup(log.close)
        browser = subprocess.Popen(args + ["about:blank"], stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(stop_process, browser)
        # The browser writes the port it took, and its DevTools path, once it listens.
        active = os.path.join(profile, "DevToolsActivePort")
        end = time.monotonic() + 30
        while browser.poll() is None and time.monotonic() < end:
            try:
                with open(active) as f:
                    lines = f.read().split("\n")
                if len(lines) >= 2 and lines[0].strip().isdigit():
                    return int(lines[0])
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("Chromium did not start: see " + log.name)

    def start_chromedriver(self):
        exe = shutil.which("chromedriver") or "/usr/bin/chromedriver"
        log = open(os.path.join(self.folder, "chromedriver.out"), "w")
        self.addCleanup(log.close)
        for _ in range(5):  # another program may take the free port first
            port = free_port()
            driver = subprocess.Popen([exe, "--port=%d" % port, "--allowed-ips=127.0.0.1",
                                       "--log-path=" + os.path.join(self.folder, "chromedriver.log")],
                                      stdout=log, stderr=subprocess.STDOUT)
            url = "http://127.0.0.1:%d" % port
            end = time.monotonic() + 20
            while driver.poll() is None and time.monotonic() < end:
                try:
                    with urllib.request.urlopen(url + "/status", timeout=2) as r:
                        if json.load(r)["value"]["ready"]:
                            self.addCleanup(stop_process, driver)
                            return url
                except (OSError, ValueError, KeyError):
                    pass
                time.sleep(0.05)
            stop_process(driver)
        raise RuntimeError("chromedriver did not start: see " + log.name)

    def cdp(self, cmd, params):
        """A DevTools command, as Chrome's own driver class sends it."""
        return self.driver.execute("executeCdpCommand", {"cmd": cmd, "params": params})["value"]

    def open_page(self, path="/setup/v1/telescope/0/setup"):
        self.driver.get(self.rig.base + path)
        WebDriverWait(self.driver, 10).until(
            lambda d: d.find_element(By.ID, "r-http").text == str(self.rig.port))

    def message(self):
        return self.driver.find_element(By.ID, "message").text

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def wait_text(self, element_id, pred, timeout=15):
        WebDriverWait(self.driver, timeout).until(lambda d: pred(d.find_element(By.ID, element_id).text))

    def connect(self):
        self.click("connect")
        self.wait_text("s-link", lambda t: t.startswith("connected"))

    def settings(self):
        c = configparser.ConfigParser()
        c.optionxform = str
        c.read(self.rig.config)
        return c

    def console_errors(self):
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]


class TestPage(PageTest):
    def test_loads_without_console_errors_in_both_themes(self):
        self.open_page()
        self.connect()
        self.assertEqual(self.console_errors(), [])
        # Everything the page needs comes from the server itself.
        for e in self.driver.get_log("performance"):
            m = json.loads(e["message"])["message"]
            url = m["params"].get("request", {}).get("url", "")
            if m["method"] == "Network.requestWillBeSent" and url.startswith(("http:", "https:", "ws:", "wss:")):
                self.assertTrue(url.startswith(self.rig.base), url)
        self.assertEqual(self.driver.find_element(By.TAG_NAME, "html").get_attribute("data-theme"), "night")
        self.driver.save_screenshot(os.path.join(ARGS.out, "setup-page-night.png"))
        self.click("theme")
        self.assertEqual(self.driver.find_element(By.TAG_NAME, "html").get_attribute("data-theme"), "day")
        self.driver.save_screenshot(os.path.join(ARGS.out, "setup-page-day.png"))
        # A phone's width: the abort button is still there, whole, on top.
        self.driver.set_window_size(360, 800)
        abort = self.driver.find_element(By.ID, "abort")
        self.assertTrue(abort.is_displayed())
        self.assertLessEqual(abort.rect["x"] + abort.rect["width"], 360)
        width = self.driver.execute_script("return document.documentElement.scrollWidth")
        self.assertLessEqual(width, 360)

    def test_limits_and_guide_rate_are_saved_and_sent_to_the_mount(self):
        self.open_page()
        self.connect()
        Select(self.driver.find_element(By.ID, "guide-rate")).select_by_index(2)
        for field, value in (("meridian", "0.5"), ("horizon", "12")):
            e = self.driver.find_element(By.ID, field)
            e.clear()
            e.send_keys(value)
        t0 = self.rig.frames()[-1][0]
        linked = {f[:4]: f for t, f in self.rig.frames() if f.startswith(("<1lh", "<1lt"))}
        self.click("save")
        self.wait_text("setup-result", lambda t: "saved" in t)
        result = self.driver.find_element(By.ID, "setup-result").text
        self.assertIn("limits sent to the mount", result)
        s = self.settings()
        self.assertEqual(s["MirelundMount"]["GuideRate"], "2")
        self.assertAlmostEqual(float(s["MirelundMount"]["HPMeridian"]), 0.5)
        self.assertAlmostEqual(float(s["MirelundMount"]["HorizonLimit"]), 12.0)
        # Both limits went out again, each with its new value.
        for head in ("<1lh", "<1lt"):
            sent = self.rig.wait_frame(lambda f: f.startswith(head), after=t0)
            self.assertIsNotNone(sent, head + " never reached the mount")
            self.assertNotEqual(sent[1], linked[head])

    def test_a_bad_value_is_refused_with_words_and_saves_nothing(self):
        self.open_page()
        e = self.driver.find_element(By.ID, "latitude")
        e.clear()
        e.send_keys("95")
        self.click("save")
        self.wait_text("res-latitude", lambda t: t != "")
        self.assertIn("latitude", self.driver.find_element(By.ID, "res-latitude").text.lower())
        self.assertNotIn("Latitude", self.settings()["MirelundHost"] if "MirelundHost" in self.settings() else {})

    def test_a_planet_goto_and_its_abort_reach_the_mount(self):
        self.open_page()
        self.connect()
        self.click("kind-body")
        sel = Select(self.driver.find_element(By.ID, "goto-body"))
        started = None
        for planet in ("jupiter", "saturn", "mars", "venus", "moon"):
            t0 = self.rig.frames()[-1][0]
            sel.select_by_visible_text(planet)
            self.click("goto")
            WebDriverWait(self.driver, 10).until(lambda d: self.message() != "" and not self.message().startswith("sending"))
            if self.message().startswith("slewing"):
                started = self.rig.wait_frame(lambda f: f.startswith("<1p") or f.startswith("<2p"), after=t0)
                break
        self.assertIsNotNone(started, "no planet could be reached: " + self.message())
        # Abort while it slews: the stop reaches the mount.
        t1 = self.rig.frames()[-1][0]
        self.click("abort")
        self.assertIsNotNone(self.rig.wait_frame(lambda f: f in ("<1x>", "<2x>"), after=t1, timeout=5))
        self.wait_text("s-slewing", lambda t: t == "no")

    def test_park_reaches_the_mount_and_a_jog_while_parked_sends_nothing(self):
        self.open_page()
        self.connect()
        # Park: the mount goes to its park position, and the page says parked.
        t2 = self.rig.frames()[-1][0]
        self.click("park")
        self.assertIsNotNone(self.rig.wait_frame(lambda f: f.startswith(("<1p", "<2p")) and "?" not in f, after=t2),
                             "no park goto reached the mount")
        self.wait_text("s-parked", lambda t: t == "yes", timeout=60)
        # Parked, a jog is refused before anything reaches the mount.
        t3 = self.rig.frames()[-1][0]
        b = self.driver.find_element(By.ID, "jog-north")
        ActionChains(self.driver).click_and_hold(b).pause(0.5).release(b).perform()
        WebDriverWait(self.driver, 5).until(lambda d: "parked" in self.message())
        self.assertTrue(self.rig.wait_reads(self.rig.frames()[-1][0]), "the server stopped reading the mount")
        moves = [f for t, f in self.rig.frames() if t > t3 and f.startswith(("<1v", "<2v")) and not f.startswith(("<1ve", "<2ve", "<1v?", "<2v?"))]
        self.assertEqual(moves, [])

    def jog_times(self, after):
        """The start of the last north jog (axis 2 at a speed) and the first stop after it."""
        start = self.rig.wait_frame(lambda f: f.startswith("<2v") and not f.startswith(("<2ve", "<2v?"))
                                    and float(f[3:-1]) != 0.0, after=after)
        self.assertIsNotNone(start, "the jog never reached the mount")
        stop = self.rig.wait_frame(lambda f: f in ("<2ve0.000000>", "<2x>", "<2v0.000000>"), after=start[0], timeout=5)
        self.assertIsNotNone(stop, "the jog was never stopped")
        return start[0], stop[0]

    def test_holding_north_jogs_and_releasing_stops_it(self):
        self.open_page()
        self.connect()
        t0 = self.rig.frames()[-1][0]
        b = self.driver.find_element(By.ID, "jog-north")
        ActionChains(self.driver).click_and_hold(b).pause(2.5).release(b).perform()
        start, stop = self.jog_times(t0)
        # Held for 2.5 s: the keep-alives kept it going past the server's one second...
        self.assertGreater(stop - start, 2.0)
        # ...and the release stopped it within a second.
        self.assertLess(stop - start, 2.5 + 1.0)

    def test_closing_the_tab_mid_jog_stops_it(self):
        self.open_page()
        self.connect()
        first = self.driver.current_window_handle
        self.driver.switch_to.new_window("tab")
        self.open_page()
        t0 = self.rig.frames()[-1][0]
        b = self.driver.find_element(By.ID, "jog-north")
        ActionChains(self.driver).click_and_hold(b).perform()
        start = self.rig.wait_frame(lambda f: f.startswith("<2v") and not f.startswith(("<2ve", "<2v?")), after=t0)
        self.assertIsNotNone(start)
        # Held past the server's one second, so only the keep-alives keep it going: the sleep is
        # what is under test.
        time.sleep(1.5)
        closed = self.rig.frames()[-1][0]
        self.driver.close()
        self.driver.switch_to.window(first)
        stop = self.rig.wait_frame(lambda f: f in ("<2ve0.000000>", "<2x>", "<2v0.000000>"), after=start[0], timeout=5)
        self.assertIsNotNone(stop, "the jog was never stopped")
        self.assertGreater(stop[0], closed - 0.05)
        self.assertLess(stop[0] - closed, 1.0 + 0.2)

    def test_text_from_the_server_is_shown_as_text(self):
        hostile = "<script>window.hacked=1</script><img src=x onerror=window.hacked=2>"
        self.open_page()
        e = self.driver.find_element(By.ID, "port")
        e.clear()
        e.send_keys(hostile)
        self.click("save")
        self.wait_text("res-port", lambda t: t != "")
        self.driver.refresh()
        self.open_page()
        self.assertEqual(self.driver.find_element(By.ID, "port").get_attribute("value"), hostile)
        self.assertIn(hostile, self.driver.find_element(By.ID, "s-link").text)
        self.assertIsNone(self.driver.execute_script("return window.hacked"))
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "img")), 0)


class TestChanges(PageTest):
    """A change without this page's token, or from another site, is refused before it acts."""

    def post(self, action, fields, headers=None):
        data = urllib.parse.urlencode(fields).encode()
        req = urllib.request.Request(self.rig.base + "/setup/api/" + action, data=data, method="POST",
                                     headers=dict({"Content-Type": "application/x-www-form-urlencoded"}, **(headers or {})))
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    def test_posts_without_the_token_or_from_elsewhere_are_refused(self):
        self.open_page()
        token = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/setup/api/token').then(r => r.json()).then(j => done(j.token));")
        before = len(self.rig.frames())
        host = "127.0.0.1:%d" % self.rig.port
        cases = [
            ({}, {}, 403),
            ({"token": "0" * 32}, {}, 403),
            ({"token": token}, {"Origin": "http://evil.example"}, 403),
            ({"token": token}, {"Sec-Fetch-Site": "cross-site"}, 403),
        ]
        for fields, headers, status in cases:
            with self.subTest(fields=fields, headers=headers):
                self.assertEqual(self.post("connect", fields, dict({"Host": host}, **headers)), status)
        # A GET never changes anything.
        try:
            urllib.request.urlopen(self.rig.base + "/setup/api/connect?token=" + token, timeout=10)
            status = 200
        except urllib.error.HTTPError as e:
            status = e.code
        self.assertEqual(status, 405)
        # Unlinked, nothing else talks to the mount, so no later frame marks that the refused
        # connects are past: the sleep is the window in which one would have reached it.
        time.sleep(0.5)
        self.assertEqual(len(self.rig.frames()), before, "a refused change reached the mount")
        # The page's own token from the page's own origin does connect.
        self.assertEqual(self.post("connect", {"token": token}, {"Origin": self.rig.base}), 200)

    def test_a_form_posted_by_another_site_is_refused(self):
        # A page of another origin (a file here) posts a form to the server, as a hostile site would.
        hostile = os.path.join(self.folder, "hostile.html")
        with open(hostile, "w") as f:
            f.write('<form id="f" method="POST" action="%s/setup/api/park">'
                    '<input name="token" value="guess"></form>' % self.rig.base)
        before = len(self.rig.frames())
        self.driver.get("file://" + hostile)
        self.driver.execute_script("document.getElementById('f').submit()")
        WebDriverWait(self.driver, 10).until(lambda d: d.current_url.startswith(self.rig.base))
        self.assertIn("own page", self.driver.find_element(By.TAG_NAME, "body").text)
        self.assertEqual(len(self.rig.frames()), before)


class TestAuthentication(PageTest):
    def setUp(self):
        folder = tempfile.mkdtemp(prefix="auth-", dir=ARGS.out)
        self.auth = os.path.join(folder, "auth")
        fd = os.open(self.auth, os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, b"observer:clear skies\n")
        os.close(fd)
        self.extra = ("--auth-file", self.auth)
        super().setUp()

    def test_an_unauthenticated_browser_gets_401(self):
        self.driver.get(self.rig.base + "/setup")
        statuses = []
        for e in self.driver.get_log("performance"):
            m = json.loads(e["message"])["message"]
            if m["method"] == "Network.responseReceived" and m["params"]["response"]["url"].startswith(self.rig.base + "/setup"):
                statuses.append(m["params"]["response"]["status"])
        self.assertIn(401, statuses)
        self.assertNotIn(200, statuses)
        self.assertEqual(self.driver.find_elements(By.ID, "abort"), [])

    def test_with_credentials_the_page_works(self):
        # What the browser sends once the user has answered its password prompt.
        import base64
        cred = base64.b64encode(b"observer:clear skies").decode()
        self.cdp("Network.enable", {})
        self.cdp("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Basic " + cred}})
        self.open_page()
        self.connect()
        self.assertEqual(self.driver.find_element(By.ID, "r-auth").text, "required")


def own_address():
    """An address of this machine other than loopback, as a client on the network reaches it;
    None when the machine has none."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))  # no packet is sent: this only picks the route's source
            a = s.getsockname()[0]
        except OSError:
            return None
    return None if a.startswith("127.") else a


def raw(port, method, path, host, body="", origin=None, to="127.0.0.1"):
    """One request with the Host (and Origin) given, as any client may send: (status, body)."""
    import http.client
    c = http.client.HTTPConnection(to, port, timeout=10)
    c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    c.putheader("Host", host)
    if origin:
        c.putheader("Origin", origin)
    if body:
        c.putheader("Content-Type", "application/x-www-form-urlencoded")
    c.putheader("Content-Length", str(len(body)))
    c.endheaders(body.encode() if body else None)
    r = c.getresponse()
    out = (r.status, r.read().decode(errors="replace"))
    c.close()
    return out


class TestHostNames(PageTest):
    """After a DNS rebinding a hostile site's page reaches the server under the site's own name:
    every request under a name that is not the server's is refused before anything runs. Its
    own names and addresses (NINA by address or by name, a client led in by discovery) work."""

    extra = ("--listen", "0.0.0.0")

    evil = "evil.example"
    # The hostile site's name resolves to the server, as after a rebinding.
    browser_args = ("--no-proxy-server", "--host-resolver-rules=MAP %s 127.0.0.1" % evil)

    def motion_frames(self, after):
        """Moves, gotos and limits sent after AFTER; queries and tracking rates aside."""
        return [f for t, f in self.rig.frames() if t > after and "?" not in f and (
            f.startswith(("<1v", "<2v", "<1p", "<2p", "<1lh", "<1lt")) and not f.startswith(("<1ve", "<2ve")))]

    def settings_text(self):
        if not os.path.exists(self.rig.config):
            return ""
        with open(self.rig.config) as f:
            return f.read()

    def test_a_rebound_page_reaches_nothing(self):
        # Linked from the server's own page first, so a move would have somewhere to go.
        self.open_page()
        self.connect()
        t0 = self.rig.frames()[-1][0]
        before = self.settings_text()
        base = "http://%s:%d" % (self.evil, self.rig.port)
        self.driver.get(base + "/setup/v1/telescope/0/setup")
        self.assertIn("own names", self.driver.find_element(By.TAG_NAME, "body").text)
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, 'meta[name="mirelund-token"]'), [])
        # What the hostile page's script then does, same-origin with the server under its name.
        statuses = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const form = (o) => ({method: "POST", headers: {"Content-Type": "application/x-www-form-urlencoded"},
                                  body: new URLSearchParams(o).toString()});
            const put = (o) => Object.assign(form(o), {method: "PUT"});
            (async () => {
                const out = {};
                let r = await fetch("/setup/v1/telescope/0/setup");
                const page = await r.text();
                out.page = r.status;
                r = await fetch("/setup/api/token");
                out.token = r.status;
                const token = r.ok ? (await r.json()).token : "none";
                out.jog = (await fetch("/setup/api/jog", form({token, direction: "north", rate: "3"}))).status;
                out.moveaxis = (await fetch("/api/v1/telescope/0/moveaxis", put({Axis: "0", Rate: "2.14"}))).status;
                out.goto = (await fetch("/api/v1/telescope/0/slewtocoordinatesasync",
                                        put({RightAscension: "3", Declination: "40"}))).status;
                out.setup = (await fetch("/setup/api/setup", form({token, horizonDeg: "-10"}))).status;
                out.name = (await fetch("/api/v1/telescope/0/name")).status;
                return out;
            })().then(done, (e) => done({error: String(e)}));
        """)
        self.assertEqual(statuses, {"page": 421, "token": 421, "jog": 421, "moveaxis": 421, "goto": 421, "setup": 421,
                                    "name": 421})
        # The same with raw requests, Host and Origin as a browser sends them after the rebinding.
        host = "%s:%d" % (self.evil, self.rig.port)
        origin = "http://" + host
        for method, path, body in (("GET", "/setup", ""),
                                   ("PUT", "/api/v1/telescope/0/moveaxis", "Axis=0&Rate=2.14"),
                                   ("PUT", "/api/v1/telescope/0/slewtocoordinatesasync", "RightAscension=3&Declination=40"),
                                   ("POST", "/setup/api/setup", "token=x&horizonDeg=-10")):
            status, text = raw(self.rig.port, method, path, host, body, origin)
            self.assertEqual(status, 421, path)
            self.assertEqual(text.count("\n"), 0, text)
        self.assertTrue(self.rig.wait_reads(self.rig.frames()[-1][0]), "the server stopped reading the mount")
        self.assertEqual(self.motion_frames(t0), [], "a rebound page reached the mount")
        self.assertEqual(self.settings_text(), before, "a rebound page changed the settings")
        # Logged once for the name, however many requests.
        with open(self.rig.err_path) as f:
            log = f.read()
        self.assertEqual(log.count('not to "evil.example"'), 1, log)

    def test_nina_by_address_and_by_name_and_a_client_led_in_by_discovery(self):
        address = own_address()
        name = socket.gethostname()
        ways = [("127.0.0.1", "127.0.0.1"), ("127.0.0.1", name), ("127.0.0.1", name + ".local")]
        if address:
            ways.append((address, address))
        for to, host in ways:
            with self.subTest(to=to, host=host):
                status, text = raw(self.rig.port, "PUT", "/api/v1/telescope/0/connected", "%s:%d" % (host, self.rig.port),
                                   "Connected=true&ClientID=1&ClientTransactionID=2", to=to)
                self.assertEqual(status, 200, text)
                self.assertEqual(json.loads(text)["ErrorNumber"], 0, text)
                status, text = raw(self.rig.port, "GET", "/api/v1/telescope/0/connected?ClientID=1", "%s:%d" % (host, self.rig.port), to=to)
                self.assertEqual(status, 200, text)
                self.assertTrue(json.loads(text)["Value"], text)
        # Another machine's address as the Host is not this server's.
        status, _ = raw(self.rig.port, "GET", "/api/v1/telescope/0/name", "192.0.2.1:%d" % self.rig.port)
        self.assertEqual(status, 421)


class TestDiscovery(PageTest):
    """Discovery's answer leads a client in: it asks the server at the address that answered."""

    def setUp(self):
        self.discovery = free_port()
        self.extra = ("--listen", "0.0.0.0", "--discovery-port", str(self.discovery))
        super().setUp()

    def start_browser(self):
        return None

    def test_the_answer_leads_a_client_in(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(5)
            u.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            u.sendto(b"alpacadiscovery1", ("127.0.0.1", self.discovery))
            data, (at, _) = u.recvfrom(256)
        port = json.loads(data)["AlpacaPort"]
        self.assertEqual(port, self.rig.port)
        status, text = raw(port, "GET", "/management/v1/configureddevices", "%s:%d" % (at, port), to=at)
        self.assertEqual(status, 200, text)
        status, text = raw(port, "PUT", "/api/v1/telescope/0/connected", "%s:%d" % (at, port), "Connected=true", to=at)
        self.assertEqual(status, 200, text)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--sim", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--plugin", required=True)
    p.add_argument("--out", required=True)
    ARGS, rest = p.parse_known_args()
    os.makedirs(ARGS.out, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
