#!/usr/bin/python3
"""The setup page as it is used at night, in headless Chromium against the real server and the
simulator: feedback where the user looks, a server that freezes or restarts, the goto's one
target, contrast (axe-core and Lighthouse, both themes, desktop and phone), the phone layout, the
setup form, keypads, what the panels show, and what the page costs the mount.

    test_page_night.py --sim SIM --server SERVER --plugin PLUGIN --out DIR --tools DIR [unittest args]

--tools is the folder ./run installs the pinned npm packages into (axe-core, lighthouse).
"""

import argparse
import json
import math
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

import test_setup_page as base

TOOLS = None
DESKTOP, PHONE = (1366, 900), (360, 780)


class NightTest(base.PageTest):
    def setUp(self):
        super().setUp()
        self.driver.set_window_size(*DESKTOP)

    def click(self, element_id):
        # Clear of the sticky bar, as a user sees a button before pressing it.
        e = self.el(element_id)
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", e)
        e.click()

    def el(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def wait(self, pred, timeout=10, what=""):
        WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(lambda d: pred(), what)

    def shown_utc(self):
        """When the server made the state the page shows, in Unix seconds (the page shows its UTC
        to the second); None before the first."""
        try:
            h, m, s = (int(x) for x in self.el("s-utc").text.split(":"))
        except ValueError:
            return None
        now = time.time()
        t = now - now % 86400 + h * 3600 + m * 60 + s
        return t - 86400 if t > now + 43200 else t  # shown before midnight, read after it

    def wait_state_after(self, unix, timeout=6):
        """Waits until the page shows a state the server made after UNIX: one read since."""
        self.wait(lambda: (self.shown_utc() or 0) >= math.floor(unix) + 1, timeout,
                  "the page showed no state made after %.1f" % unix)

    def visible_in_viewport(self, element_id):
        return self.driver.execute_script(
            "const r = document.getElementById(arguments[0]).getBoundingClientRect();"
            "return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;", element_id)

    def body_goto(self, names=("jupiter", "saturn", "mars", "venus", "moon")):
        """A goto to the first body that is up: the name it went to, or fails."""
        self.click("kind-body")
        for name in names:
            Select(self.el("goto-body")).select_by_visible_text(name)
            self.click("goto")
            self.wait(lambda: not self.el("f-goto").text.startswith("sending"), 10)
            if self.el("f-goto").text.startswith("slewing"):
                return name
        self.fail("no body could be reached: " + self.el("f-goto").text)

    def api(self, method, member, fields=None):
        url = self.rig.base + "/api/v1/telescope/0/" + member
        data = None
        if method == "PUT":
            data = urllib.parse.urlencode(dict({"ClientID": "7", "ClientTransactionID": "1"}, **(fields or {}))).encode()
        else:
            url += "?ClientID=7&ClientTransactionID=1"
        req = urllib.request.Request(url, data=data, method=method)
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())


class TestFeedback(NightTest):
    def test_each_operation_answers_beside_its_control_and_in_view_until_it_ends(self):
        self.open_page()
        self.click("connect")
        # "connecting..." is replaced once the link is up, beside Connect and in the bar.
        self.wait(lambda: self.el("f-link").text == "connected", 15, "the connect's words were never replaced")
        self.driver.set_window_size(*PHONE)
        self.driver.execute_script("document.getElementById('goto').scrollIntoView({block: 'end'})")
        name = self.body_goto()
        self.assertIn(name, self.el("f-goto").text)
        # On the phone the reply is on screen, both beside Goto and in the bar.
        self.assertTrue(self.visible_in_viewport("message"), "the status area scrolled away")
        self.assertTrue(self.visible_in_viewport("f-goto"))
        self.assertIn(name, self.el("message").text)
        self.assertIn(name, self.el("s-target").text)
        self.wait(lambda: self.el("b-slewing").is_displayed(), 3, "no slewing badge")
        # When the goto ends its words are replaced, and the target is no longer shown.
        self.wait(lambda: self.el("f-goto").text.startswith("goto ended"), 120, "the goto's words stayed")
        self.assertEqual(self.el("s-target").text, "none")

    def test_a_failed_connect_is_said_beside_connect_and_in_the_bar(self):
        self.open_page()
        e = self.el("port")
        e.clear()
        e.send_keys(os.path.join(self.folder, "no-such-port"))
        self.click("save")
        self.wait(lambda: self.el("message").text == "settings saved", 10, self.el("message").text)
        self.click("connect")
        self.wait(lambda: "failed" in self.el("f-link").text, 20, "the failed connect was not said beside Connect")
        self.assertIn("bad", self.el("f-link").get_attribute("class"))
        self.assertIn("Connect again", self.el("f-link").text)
        self.assertIn("failed", self.el("message").text)
        self.assertTrue(self.visible_in_viewport("message"))

    def test_a_failure_is_styled_and_says_what_to_do(self):
        self.open_page()
        self.connect()
        self.click("park")
        self.wait(lambda: self.el("f-park").text == "parked", 90)
        # Parked, the goto is disabled with its reason; the jog's refusal says what to do.
        self.assertFalse(self.el("goto").is_enabled())
        self.assertIn("unpark", self.el("why-goto").text)
        # A bad coordinate: the words are styled as a failure, beside the control and in the bar.
        self.click("unpark")
        self.wait(lambda: self.el("goto").is_enabled(), 10)
        ra = self.el("goto-ra")
        ra.send_keys("25:00:00")
        self.el("goto-dec").send_keys("+10")
        self.click("goto")
        self.wait(lambda: "bad" in self.el("f-goto").get_attribute("class"), 10)
        self.assertIn("bad", self.el("message").get_attribute("class"))
        self.assertNotEqual(self.el("f-goto").text, "")
        weight = self.driver.execute_script("return getComputedStyle(document.getElementById('f-goto')).fontWeight")
        self.assertGreaterEqual(int(weight), 700)


class TestLiveness(NightTest):
    def wait_quiet(self, started):
        self.wait(lambda: self.el("liveness").is_displayed() and "the server is not answering" in self.el("liveness").text,
                  5, "the page never said the server is not answering")
        return time.monotonic() - started

    def test_a_frozen_server_is_shown_within_three_seconds_and_the_page_recovers(self):
        self.open_page()
        self.connect()
        self.wait_state_after(time.time())
        os.kill(self.rig.server.pid, signal.SIGSTOP)
        try:
            took = self.wait_quiet(time.monotonic())
            self.assertLess(took, 3.0)
            # Stale values, with their age; actions that cannot reach it are disabled (not ABORT).
            self.assertIn("stale", self.el("readout").get_attribute("class"))
            self.wait(lambda: "s ago" in self.el("s-age").text, 3)
            for b in ("park", "disconnect", "goto", "jog-north", "track-off", "save"):
                self.assertFalse(self.el(b).is_enabled(), b)
            self.assertTrue(self.el("abort").is_enabled())
            self.assertIn("not answering", self.el("why-goto").text)
        finally:
            os.kill(self.rig.server.pid, signal.SIGCONT)
        self.wait(lambda: not self.el("liveness").is_displayed(), 5, "the page did not pick up again")
        self.assertNotIn("stale", self.el("readout").get_attribute("class"))
        self.assertTrue(self.el("park").is_enabled())

    def test_after_a_restart_the_page_works_again_without_a_reload(self):
        self.open_page()
        self.connect()
        # The server ends (its tokens with it) and comes back on the same port and settings.
        self.rig.server.terminate()
        self.rig.server.wait(10)
        started = time.monotonic()
        self.wait_quiet(started)
        self.assertLess(time.monotonic() - started, 3.5)
        self.assertFalse(self.el("connect").is_enabled())
        restart(self.rig)
        self.wait(lambda: not self.el("liveness").is_displayed(), 10, "the page did not pick up again")
        # The new server is not linked; the page's Connect works at the first press.
        self.wait(lambda: self.el("connect").is_enabled(), 5)
        before = len(self.rig.frames())
        self.click("connect")
        self.wait(lambda: self.el("f-link").text == "connected", 15, self.el("f-link").text)
        self.assertNotIn("reload", self.el("message").text + self.el("f-link").text)
        self.assertGreater(len(self.rig.frames()), before, "nothing reached the mount")


def restart(rig):
    """The server again, on the port and settings it had."""
    argv = [base.ARGS.server, "--plugin", base.ARGS.plugin, "--port", os.path.join(rig.folder, "tty"),
            "--lat", base.LAT, "--lon", base.LON, "--config", rig.config, "--http-port", str(rig.port),
            "--discovery-port", "0"]
    rig.files.append(open(rig.err_path, "a"))
    rig.server.stdout.close()
    rig.server = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=rig.files[-1])
    line = rig.server.stdout.readline().decode()
    if "listening" not in line:
        raise RuntimeError("the server did not start again: " + open(rig.err_path).read())


class TestGoto(NightTest):
    def test_typed_coordinates_go_where_typed_with_a_body_still_chosen(self):
        self.open_page()
        self.connect()
        # A body chosen first, then coordinates typed: the goto goes to the coordinates.
        self.click("kind-body")
        Select(self.el("goto-body")).select_by_visible_text("jupiter")
        self.assertFalse(self.el("goto-ra").is_enabled())
        self.click("kind-coordinates")
        self.assertFalse(self.el("goto-body").is_enabled())
        self.el("goto-ra").send_keys("0:42:44")
        self.el("goto-dec").send_keys("+41:16:09")
        self.click("goto")
        self.wait(lambda: self.el("f-goto").text.startswith("slewing"), 10, self.el("f-goto").text)
        self.assertIn("00:42:44", self.el("f-goto").text)
        self.assertNotIn("jupiter", self.el("f-goto").text)
        self.wait(lambda: "00:42:44" in self.el("s-target").text, 5)
        # The target stays shown while the goto runs, and goes when an abort ends it.
        self.click("abort")
        self.wait(lambda: self.el("s-target").text == "none", 5)

    def test_sync_tells_the_mount_where_it_points(self):
        self.open_page()
        self.connect()
        ra, dec = "3:00:00", "+60:00:00"
        self.el("goto-ra").send_keys(ra)
        self.el("goto-dec").send_keys(dec)
        self.click("sync")
        self.wait(lambda: self.el("f-goto").text.startswith("synced"), 10, self.el("f-goto").text)
        # The readout follows the sync (within the refraction the J2000 place differs by).
        self.wait(lambda: self.el("s-ra").text.startswith(("02:5", "03:0")), 5, self.el("s-ra").text)


class TestContrast(NightTest):
    def axe(self):
        with open(os.path.join(TOOLS, "node_modules", "axe-core", "axe.min.js")) as f:
            self.driver.execute_script(f.read())
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document, {resultTypes: ['violations']}).then(r => done(r.violations.map("
            "v => v.id + ': ' + v.nodes.map(n => n.target.join(' ')).join(', '))));")

    def test_axe_finds_nothing_in_either_theme_on_desktop_or_phone(self):
        self.open_page()
        self.connect()
        # A failure line on show, and Unpark disabled with its reason.
        self.el("goto-ra").send_keys("25")
        self.el("goto-dec").send_keys("0")
        self.click("goto")
        self.wait(lambda: "bad" in self.el("f-goto").get_attribute("class"), 10)
        for size in (DESKTOP, PHONE):
            self.driver.set_window_size(*size)
            for theme in ("night", "day"):
                with self.subTest(size=size, theme=theme):
                    self.driver.execute_script("document.documentElement.dataset.theme = arguments[0]", theme)
                    self.assertEqual(self.axe(), [])

    def test_night_is_red_on_black_only_with_placeholders_and_inputs_that_stand_out(self):
        self.open_page()
        self.connect()
        colours = self.driver.execute_script("""
            const out = [];
            const rgb = (c) => (c.match(/[\\d.]+/g) || []).map(Number);
            const add = (what, c) => { const v = rgb(c); if (v.length >= 3 && (v.length < 4 || v[3] > 0)) out.push([what, v]); };
            for (const el of document.querySelectorAll('body, body *')) {
              const s = getComputedStyle(el);
              if (s.display === 'none') continue;
              add(el.id || el.tagName, s.color);
              add((el.id || el.tagName) + ' background', s.backgroundColor);
              if (parseFloat(s.borderTopWidth) > 0) add((el.id || el.tagName) + ' border', s.borderTopColor);
            }
            for (const el of document.querySelectorAll('input[placeholder]'))
              add(el.id + ' placeholder', getComputedStyle(el, '::placeholder').color);
            return out;""")
        for what, (r, g, b, *_) in colours:
            self.assertEqual((g, b), (0, 0), "%s is not red: %r" % (what, (r, g, b)))

        def lum(c):
            c = c / 255
            return (c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4) * 0.2126

        placeholders = [c for w, c in colours if w.endswith("placeholder")]
        self.assertTrue(placeholders)
        for r, *_ in placeholders:
            self.assertGreaterEqual((lum(r) + 0.05) / 0.05, 4.5)
        # An input's background stands out from the page's, and its edge from both.
        bg = self.driver.execute_script("return getComputedStyle(document.getElementById('goto-ra')).backgroundColor")
        self.assertNotEqual(bg, "rgb(0, 0, 0)")
        edge = self.driver.execute_script("return getComputedStyle(document.getElementById('goto-ra')).borderTopColor")
        self.assertGreaterEqual((lum(int(edge.split("(")[1].split(",")[0])) + 0.05) / 0.05, 3.0)

    def test_lighthouse_accessibility_is_100_in_both_themes_on_desktop_and_mobile(self):
        cli = os.path.join(TOOLS, "node_modules", "lighthouse", "cli", "index.js")
        flags = ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        env = dict(os.environ, CHROME_PATH=base.browser_path())
        for theme in ("night", "day"):
            for preset in ("desktop", "mobile"):
                with self.subTest(theme=theme, preset=preset):
                    out = os.path.join(self.folder, "lighthouse-%s-%s.json" % (theme, preset))
                    profile = tempfile.mkdtemp(prefix="lh-", dir=self.folder)
                    argv = ["node", cli, self.rig.base + "/setup?theme=" + theme, "--only-categories=accessibility",
                            "--output=json", "--output-path=" + out, "--quiet", "--max-wait-for-load=20000",
                            "--hostname=127.0.0.1",
                            "--chrome-flags=" + " ".join(flags + ["--user-data-dir=" + profile])]
                    if preset == "desktop":
                        argv.append("--preset=desktop")
                    subprocess.run(argv, env=env, check=True, timeout=120)
                    with open(out) as f:
                        report = json.load(f)
                    failed = [a["id"] for a in report["audits"].values()
                              if a.get("score") is not None and a["score"] < 1 and a.get("scoreDisplayMode") == "binary"]
                    self.assertEqual(report["categories"]["accessibility"]["score"], 1, failed)


class TestPhone(NightTest):
    def setUp(self):
        super().setUp()
        self.driver.set_window_size(*PHONE)

    def test_position_and_jog_pad_in_view_together_and_a_one_line_title(self):
        self.open_page()
        self.connect()
        self.driver.execute_script("document.getElementById('jog-south').scrollIntoView({block: 'end'})")
        self.wait(lambda: self.visible_in_viewport("jog-south"), 3, "the jog pad never came into view")
        for e in ("c-radec", "c-altaz", "abort", "jog-north", "jog-south"):
            self.assertTrue(self.visible_in_viewport(e), e + " is out of view")
        self.assertTrue(self.el("c-radec").text.startswith("RA "))
        h1 = self.el("title")
        line = float(self.driver.execute_script("return parseFloat(getComputedStyle(arguments[0]).lineHeight)", h1))
        self.assertLess(h1.rect["height"], 1.5 * line)
        width = self.driver.execute_script("return document.documentElement.scrollWidth")
        self.assertLessEqual(width, PHONE[0])
        # The pictures in docs/alpaca.md: the phone at its jog pad, in both themes.
        for theme in ("night", "day"):
            self.driver.execute_script("document.documentElement.dataset.theme = arguments[0]", theme)
            self.driver.save_screenshot(os.path.join(base.ARGS.out, "setup-page-phone-%s.png" % theme))

    def test_shift_tab_never_hides_the_focused_field_under_the_bar(self):
        self.open_page()
        self.driver.execute_script("window.scrollTo(0, document.body.scrollHeight)")
        self.click("save")  # focus at the bottom of the page
        body = self.driver.find_element(By.TAG_NAME, "body")
        hidden = []
        for _ in range(40):
            body.send_keys(Keys.SHIFT, Keys.TAB)
            r = self.driver.execute_script(
                "const a = document.activeElement, r = a.getBoundingClientRect(),"
                " b = document.getElementById('bar').getBoundingClientRect();"
                "return [a.id || a.tagName, r.top, r.bottom, b.bottom, getComputedStyle(document.getElementById('bar')).position];")
            name, top, bottom, bar_bottom, _ = r
            if name in ("abort", "theme", "BODY") or name.startswith("disconnect-"):
                continue
            if top < bar_bottom - 1 or bottom > PHONE[1]:
                hidden.append((name, top, bar_bottom))
        self.assertEqual(hidden, [])


class TestSetupForm(NightTest):
    def field(self, element_id, value):
        e = self.el(element_id)
        e.clear()
        e.send_keys(value)

    def test_sites_in_sexagesimal_and_a_by_id_port_fits(self):
        self.open_page()
        self.assertEqual(self.el("latitude").get_attribute("value"), "89:00:00N")
        self.assertEqual(self.el("longitude").get_attribute("value"), "5:00:00E")
        self.field("latitude", "51:28:38N")
        self.click("save")
        self.wait(lambda: self.el("message").text == "settings saved", 10, self.el("message").text)
        self.wait(lambda: self.el("latitude").get_attribute("value") == "51:28:38N", 5)
        name = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"
        self.field("port", name)
        fits = self.driver.execute_script("const e = document.getElementById('port'); return e.scrollWidth <= e.clientWidth")
        self.assertTrue(fits, "a /dev/serial/by-id name is cut")

    def test_out_of_range_is_refused_with_its_range_and_what_was_typed_stays(self):
        self.open_page()
        before = open(self.rig.config).read()
        cases = [("meridian", "meridianHours", "7", "0 to 6 h"), ("horizon", "horizonDeg", "75", "-10 to 60"),
                 ("pressure", "pressure", "2000", "0 to 1200 hPa"), ("elevation", "elevation", "20000", "-300 to 10000 m")]
        for element_id, field, value, words in cases:
            self.assertIn(words.split(" to ")[1], self.el("range-" + field).text)
            self.field(element_id, value)
        self.click("save")
        self.wait(lambda: self.el("message").text.startswith("not saved"), 10, self.el("message").text)
        for element_id, field, value, words in cases:
            with self.subTest(field=field):
                res = self.el("res-" + field)
                self.assertIn(words, res.text)
                self.assertIn("bad", res.get_attribute("class"))
                self.assertEqual(self.el(element_id).get_attribute("value"), value, "what was typed was wiped")
        # Nothing clamped and saved, and no "saved" beside a refusal.
        self.assertEqual(open(self.rig.config).read(), before)
        self.assertNotIn("saved", self.el("message").text.replace("not saved", ""))
        weight = self.driver.execute_script("return getComputedStyle(document.getElementById('res-meridianHours')).fontWeight")
        self.assertGreaterEqual(int(weight), 700)

    def test_keypads_offer_colon_and_signs_where_they_are_valid(self):
        self.open_page()
        for element_id in ("goto-ra", "goto-dec", "latitude", "longitude", "elevation", "horizon", "temperature"):
            with self.subTest(field=element_id):
                e = self.el(element_id)
                self.assertIn(e.get_attribute("inputmode") or "text", ("text", ""))
                self.assertEqual(e.get_attribute("type"), "text")
        # Where no sign or colon is valid, the decimal keypad.
        self.assertEqual(self.el("pressure").get_attribute("inputmode"), "decimal")


class TestPanels(NightTest):
    def test_times_badges_guiding_and_tracking_in_one_step(self):
        self.open_page()
        self.assertFalse(self.el("park").is_enabled())
        self.assertEqual(self.el("why-park").text, "connect first")
        self.assertFalse(self.el("jog-north").is_enabled())
        self.connect()
        for e in ("s-lst", "s-utc", "s-ha", "s-meridian"):
            self.assertRegex(self.el(e).text, r"\d", e)
        utc = time.strftime("%H:%M", time.gmtime())
        self.assertTrue(self.el("s-utc").text.startswith(utc[:4]), self.el("s-utc").text)
        self.wait(lambda: self.el("b-tracking").is_displayed(), 5, "no tracking badge")
        # One press turns tracking off; the mount hears it.
        t0 = self.rig.frames()[-1][0]
        self.click("track-off")
        self.wait(lambda: self.el("s-tracking").text == "off", 5)
        self.assertEqual(self.el("track-off").get_attribute("aria-pressed"), "true")
        self.assertFalse(self.el("b-tracking").is_displayed())
        self.assertTrue(any(t > t0 for t, f in self.rig.frames()))
        # A guide pulse from an API client shows on the page while it runs.
        self.click("track-sidereal")
        self.wait(lambda: self.el("s-tracking").text == "sidereal", 5)
        self.api("PUT", "pulseguide", {"Direction": "0", "Duration": "3000"})
        self.wait(lambda: self.el("b-guiding").is_displayed() and self.el("s-guiding").text == "yes", 3)
        self.wait(lambda: self.el("s-guiding").text == "no", 6)
        # Parked: a badge, Park disabled with its reason, Unpark enabled.
        self.click("park")
        self.wait(lambda: self.el("b-parked").is_displayed(), 90)
        self.assertFalse(self.el("park").is_enabled())
        self.assertTrue(self.el("unpark").is_enabled())
        self.assertIn("parked", self.el("why-park").text)

    def test_disconnect_asks_first_when_another_client_was_seen(self):
        self.open_page()
        self.connect()
        self.api("GET", "connected")
        self.wait_state_after(time.time())  # a state made after it carries the client's time
        self.click("disconnect")
        self.wait(lambda: self.el("confirm-disconnect").is_displayed(), 3, "Disconnect did not ask")
        self.assertIn("Another program", self.el("confirm-text").text)
        self.click("disconnect-cancel")
        self.assertEqual(self.el("f-link").text, "still connected")
        self.wait_state_after(time.time())
        self.assertTrue(self.el("s-link").text.startswith("connected"), self.el("s-link").text)
        self.click("disconnect")
        self.click("disconnect-confirm")
        self.wait(lambda: self.el("s-link").text.startswith("not connected"), 10)


class TestTraffic(NightTest):
    def test_files_come_compressed(self):
        self.open_page()
        sizes = self.driver.execute_script(
            "return performance.getEntriesByType('resource').concat(performance.getEntriesByType('navigation'))"
            ".filter(e => ['/setup/v1/telescope/0/setup', '/setup/assets/app.js', '/setup/assets/app.css']"
            ".includes(new URL(e.name).pathname))"
            ".map(e => [new URL(e.name).pathname, e.encodedBodySize, e.decodedBodySize]);")
        self.assertEqual(len(sizes), 3, sizes)
        for path, encoded, decoded in sizes:
            self.assertLess(encoded * 2, decoded, path)

    def state_reads(self, seconds):
        """How many state requests the page's tabs sent over `seconds`."""
        self.driver.get_log("performance")
        time.sleep(seconds)  # the window counted: the sleep is what is measured
        n = 0
        for e in self.driver.get_log("performance"):
            m = json.loads(e["message"])["message"]
            if m["method"] == "Network.requestWillBeSent" and m["params"]["request"]["url"].endswith("/setup/api/state"):
                n += 1
        return n

    def test_a_hidden_tab_stops_polling(self):
        self.open_page()
        self.assertGreaterEqual(self.state_reads(2.5), 2)
        self.driver.minimize_window()
        self.assertTrue(self.driver.execute_script("return document.hidden"))
        self.assertEqual(self.state_reads(3), 0)
        # Shown again, it reads at once, and does not call the hidden time a silence.
        self.driver.set_window_size(*DESKTOP)
        self.assertGreaterEqual(self.state_reads(1.5), 1)
        self.assertFalse(self.el("liveness").is_displayed())

    def test_many_open_pages_cost_the_mount_what_one_does(self):
        self.open_page()
        self.connect()
        self.wait_state_after(time.time())  # the link's own frames are behind us

        def frames_per_second(pages, seconds=6):
            stop = time.monotonic() + seconds
            def poller():
                while time.monotonic() < stop:
                    with urllib.request.urlopen(self.rig.base + "/setup/api/state", timeout=5) as r:
                        r.read()
                    time.sleep(1.0)  # a page's pace, as the page polls
            threads = [threading.Thread(target=poller) for _ in range(pages)]
            t0 = self.rig.frames()[-1][0]
            for t in threads:
                t.start()
            time.sleep(seconds)  # the window measured
            for t in threads:
                t.join()
            t1 = self.rig.frames()[-1][0]
            return sum(1 for t, f in self.rig.frames() if t0 < t <= t1) / (t1 - t0)

        one = frames_per_second(0)  # the open page alone
        many = frames_per_second(8)  # and eight more
        self.driver.get("about:blank")
        none = frames_per_second(0)
        print("frames/s reaching the mount: %.1f with no page, %.1f with one, %.1f with nine" % (none, one, many),
              file=sys.stderr)
        self.assertLess(many, one * 1.3 + 1, "%.1f frames/s with nine pages, %.1f with one" % (many, one))
        # The pages share the status the API's clients read: they add next to nothing.
        self.assertLess(many, none * 1.15 + 2, "%.1f frames/s with nine pages, %.1f with none" % (many, none))


def main():
    global TOOLS
    p = argparse.ArgumentParser()
    for a in ("--sim", "--server", "--plugin", "--out", "--tools"):
        p.add_argument(a, required=True)
    args, rest = p.parse_known_args()
    TOOLS = args.tools
    base.ARGS = args
    os.makedirs(args.out, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
