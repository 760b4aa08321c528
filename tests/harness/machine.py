#!/usr/bin/python3
"""Several clients on one mount at once, as users run them, driven by Hypothesis's stateful
testing: seeded, and a failure is shrunk to a short list of operations, printed with its seed.

    machine.py --config alpaca|indi --seed N [--seed M ...] [--examples E] [--steps S]
               [--minutes MIN] --out DIR (program paths: see --help)

alpaca: two Alpaca clients (one as NINA, one as PHD2 with ClientID 0) and two setup pages
        (each with its own token) on one mirelund-alpaca; a fifth reads AtPark ten times a second.
indi:   two INDI clients on one indiserver with indi_mirelund_telescope, one as KStars, one as
        PHD2 (timed pulses on both axes in one write; it reads its site from GEOGRAPHIC_COORD).

Every example starts its own simulator and server; after its operations it waits until the
mount is quiet, reads every front end, stops the programs and checks the simulator's log
(invariants.py). --minutes runs seed after seed until the time is up (the soak).
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import traceback

from hypothesis import HealthCheck, Phase, Verbosity, seed as use_seed, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, rule, run_state_machine_as_test

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # the source tree stays as it was checked out
import clients as C          # noqa: E402
import invariants as I       # noqa: E402

ARGS = None
LAT, LON = 51.5, 0.0
STATUS_PERIOD = 0.25          # the session's status poll (Alpaca); INDI polls at POLL_MS
POLL_MS = 200
READBACK_S = 5.0              # how long the session may take to see that the mount stopped by itself
DEVICE = "MirelundPro"
# A fast mount keeps gotos to a few seconds.
SIM_OPTIONS = ["--slew-speed", "108000", "--accel", "108000", "--state-interval-ms", "100"]

GAPS = st.sampled_from([0.0, 0.0, 0.02, 0.1, 0.3, 0.7])   # 0: in the same write as the next
HOUR_ANGLES = st.sampled_from([-3.0, -1.5, -0.5, 0.5, 1.5, 3.0])
DECS = st.sampled_from([10.0, 35.0, 60.0, 85.0])
SITES = st.sampled_from([(51.5, 0.0), (48.2, 11.6), (-33.9, 18.4)])
PULSES = st.sampled_from([0, 20, 150, 600])

MOTION_STARTS = ("goto", "move", "jog", "unpark", "pulse", "tracking", "connect")
UNPARKERS = ("unpark", "connect", "disconnect", "site")


def fail(msg):
    # One place raises, so Hypothesis takes every finding for one failure and shrinks it to the
    # shortest sequence (it would keep one case per place of raising).
    raise AssertionError(msg)


def known(finding, steps):
    """True for a finding of a fault known and being mended elsewhere (--known TEXT=WHY): it is
    counted and shown once, and the example goes on to be checked for everything else."""
    for k in ARGS.known:
        text, _, why = k.partition("=")
        if text in finding:
            if text not in Run.known_seen:
                print("\n[seed %s] known fault (%s):\n  %s\nafter:\n%s\n" % (ARGS.current_seed, why, finding, steps),
                      flush=True)
            Run.known_seen[text] = Run.known_seen.get(text, 0) + 1
            return True
    return False


class Run:
    """One example's programs, folder and what it recorded: the state machine's steps and the
    findings, for the report."""
    failures = {}      # steps (text) -> findings: a sequence seen failing fails again unrun
    known_seen = {}    # --known text -> how many findings it covered
    shrink_until = None
    examples = 0

    def __init__(self):
        self.folder = None
        self.steps = []


class Base(RuleBasedStateMachine):
    """The operations common to both configurations; each configuration says how a client does
    them. A rule appends its request to the client's batch; a gap other than zero sends every
    batch and waits, so a zero gap puts the next operation of that client in the same write."""

    def __init__(self):
        super().__init__()
        self.run = Run()
        self.batches = {}
        self.skip = False
        self.lst0 = None
        self.lat = LAT
        self.started = False

    # -- the steps --------------------------------------------------------------------------
    def step(self, text, client, request, gap, **attrs):
        self.run.steps.append("%s (gap %g)" % (text, gap))
        if self.skip:
            return
        for k, v in attrs.items():
            setattr(request, k, v)
        self.batches.setdefault(client, []).append(request)
        if gap > 0:
            self.flush()
            time.sleep(gap)

    def flush(self):
        for client, batch in self.batches.items():
            client.submit(batch)
        self.batches = {}

    def target(self, ha, dec):
        """Right ascension and declination of an hour angle now, on the site's side of the sky."""
        lst = (self.lst0 + (C.now() - self.t0) * 1.00273791 / 3600.0) % 24.0
        return (lst - ha) % 24.0, dec if self.lat >= 0 else -dec

    def start(self):
        if self.started:
            return
        Run.examples += 1
        if Run.shrink_until is not None and C.now() > Run.shrink_until:
            self.skip = True   # shrinking has had its time: only sequences already seen still fail
            return
        self.started = True
        self.run.folder = tempfile.mkdtemp(prefix="example-", dir=ARGS.out)
        try:
            self.sim = C.Sim(ARGS.sim, self.run.folder, SIM_OPTIONS)
            self.open_front()
        except BaseException:
            # Broken while starting: whatever did start stops now (clients, server, simulator).
            self.started = False
            self.close_started()
            raise

    def close_started(self):
        C.stop_all()

    def teardown(self):
        try:
            self.judge()
        finally:
            if self.started:
                self.close_started()  # every program this example started, whatever happened

    def judge(self):
        text = "\n".join("  %d. %s" % (i + 1, s) for i, s in enumerate(self.run.steps))
        if self.skip or not self.started:
            found = Run.failures.get(text)
            if found:
                fail(found)
            return
        try:
            self.flush()
            findings = self.finish()
        except Exception:
            findings = ["the harness broke: " + traceback.format_exc()]
        findings = [f for f in findings if not known(f, text)]
        if not findings and text in Run.failures:
            # Hypothesis shows its shortest case by running it once more; real time may not
            # repeat a race, so a sequence once seen failing fails again with what it showed.
            fail(Run.failures[text])
        if findings:
            msg = "after these operations:\n%s\nthe log (%s) shows:\n  - %s" % (
                text, self.run.folder, "\n  - ".join(findings))
            Run.failures[text] = msg
            if Run.shrink_until is None:
                Run.shrink_until = C.now() + ARGS.shrink_seconds
            print("\n[seed %s] finding in example %d:\n%s\n" % (ARGS.current_seed, Run.examples, msg), flush=True)
            fail(msg)
        if ARGS.verbose:
            print("[seed %s] example %d passed:\n%s" % (ARGS.current_seed, Run.examples, text), flush=True)
        if not ARGS.keep:
            shutil.rmtree(self.run.folder, ignore_errors=True)

    def finish(self):
        """Waits for quiet, reads the front ends, stops the programs, checks the log."""
        workers = self.workers()
        try:
            for w in workers:
                if not w.drain(30):
                    frame = sys._current_frames().get(w._thread.ident)
                    where = "".join(traceback.format_stack(frame)) if frame else "(ended)"
                    return ["%s: a request never came back (30 s); its thread is at:\n%s" % (w.name, where)]
            quiet = self.wait_quiet()
            time.sleep(2 * self.status_period() + 0.1)
            if any(e["event"] == "limit" for e in I.SimLog(self.sim.log_path, self.sim.epoch).events):
                # The controller stopped tracking by itself: the session learns it from its
                # read-back, which runs at a low rate while idle, not from the status poll.
                time.sleep(READBACK_S)
            reports_at = C.now()
            reports = self.reports()
        finally:
            self.closing = C.now()   # from here the programs stop, and the mount with them
            self.close_front()
            self.sim.close()
        log = I.SimLog(self.sim.log_path, self.sim.epoch, until=self.closing)
        requests = [r for w in workers for r in w.requests] + self.extra_requests()
        out = [w.failure for w in workers if w.failure]
        if not quiet:
            out.append("the mount never went quiet (a goto still running 30 s after the last operation)")
        out += I.check_aborts(log, requests, [r for r in requests if r.op in MOTION_STARTS])
        out += I.check_parked(log, I.parked_spans(log, self.park_reports(), requests, UNPARKERS))
        out += I.check_ownership(log, [r for r in requests if r.op in ("jog", "move")], requests, self.let_go())
        out += I.check_waits(log, requests)
        if quiet:
            # The mount as it was when the front ends were read: the session may still have put
            # the user's tracking back at the goto's end, after the axes went quiet.
            state = log.state_at(log.t(reports_at))
            # Sites sent in one write share their property's first answer: the later one sent is
            # the one in use, whatever its latitude.
            sites = sorted((r.done, i, r.lat) for i, r in enumerate(requests)
                           if r.op == "site" and r.ok and hasattr(r, "lat"))
            lat = sites[-1][2] if sites else log.first_latitude()
            out += I.check_reports(log, state, reports, lat)
        return out

    def wait_quiet(self):
        """Quiet: no goto on either axis and no pulse running, for a status period."""
        end = C.now() + 30
        calm_since = None
        while C.now() < end:
            log = I.SimLog(self.sim.log_path, self.sim.epoch)
            s = log.states[-1][1] if log.states else None
            pulsing = any(r.op == "pulse" and r.sent and C.now() < r.sent + getattr(r, "duration", 0) / 1000 + 0.1
                          for w in self.workers() for r in w.requests)
            calm = s is not None and s["mode1"] != "goto" and s["mode2"] != "goto" and not pulsing
            if calm and calm_since is None:
                calm_since = C.now()
            if not calm:
                calm_since = None
            if calm_since is not None and C.now() - calm_since >= self.status_period():
                self.quiet_at = calm_since
                return True
            time.sleep(0.05)
        return False

    def status_period(self):
        return STATUS_PERIOD

    def extra_requests(self):
        return []

    def let_go(self):
        return {}


class AlpacaMachine(Base):
    """NINA and PHD2 on the Alpaca API, and two setup pages."""

    def open_front(self):
        self.server = C.AlpacaServer(ARGS.server, ARGS.plugin, self.sim, self.run.folder, LAT, LON)
        p = self.server.port
        self.nina = C.AlpacaClient("nina", p, 4711)
        self.phd2 = C.AlpacaClient("phd2", p, 0)
        self.pages = [C.PageClient("page1", p), C.PageClient("page2", p)]
        self.watch = C.AlpacaClient("watch", p, 7)
        self.watched = []
        self.watching = True
        self.watcher = threading.Thread(target=self._watch, daemon=True)

    def _watch(self):
        """A client that reads AtPark ten times a second: what a front end says of the park."""
        while self.watching:
            r = self.watch.request("read", "GET", "atpark")
            self.watch.submit([r])
            self.watch.drain(5)
            if r.ok:
                self.watched.append((r.sent, r.done, bool(r.value)))
            time.sleep(0.1)

    def workers(self):
        return [self.nina, self.phd2] + self.pages

    def extra_requests(self):
        return [r for p in self.pages for r in p.alive] + [r for r in self.watch.requests]

    def let_go(self):
        return {p.name: p.let_go for p in self.pages}

    def park_reports(self):
        return self.watched

    def axis_rates(self):
        return self._rates

    @initialize()
    def connect_first(self):
        """NINA links the mount, as a session starts."""
        self.run.steps.append("nina connect")
        self.start()
        if self.skip:
            return
        r = self.nina.request("connect", "PUT", "connected", Connected="true")
        lst = self.nina.request("read", "GET", "siderealtime")
        rates = self.nina.request("read", "GET", "axisrates", Axis=0)
        self.nina.submit([r, lst, rates])
        self.nina.drain(10)
        self.lst0, self.t0 = float(lst.value or 0.0), C.now()
        self._rates = [x["Maximum"] for x in (rates.value or [])] or [0.5]
        self.watcher.start()

    def who(self, name):
        return {"nina": self.nina, "phd2": self.phd2, "page1": self.pages[0], "page2": self.pages[1]}[name]

    @rule(who=st.sampled_from(["nina", "page1"]), gap=GAPS)
    def connect(self, who, gap):
        c = self.who(who) if not self.skip else None
        req = None if self.skip else (c.request("connect", "PUT", "connected", Connected="true") if who == "nina"
                                      else c.request("connect", "connect"))
        self.step("%s connect" % who, c, req, gap)

    @rule(who=st.sampled_from(["nina", "page2"]), gap=GAPS)
    def disconnect(self, who, gap):
        c = self.who(who) if not self.skip else None
        req = None if self.skip else (c.request("disconnect", "PUT", "connected", Connected="false") if who == "nina"
                                      else c.request("disconnect", "disconnect"))
        self.step("%s disconnect" % who, c, req, gap)

    @rule(who=st.sampled_from(["nina", "page1"]), ha=HOUR_ANGLES, dec=DECS, gap=GAPS)
    def goto(self, who, ha, dec, gap):
        req = c = None
        if not self.skip:
            c = self.who(who)
            ra, d = self.target(ha, dec)
            req = (c.request("goto", "PUT", "slewtocoordinatesasync", RightAscension="%.6f" % ra, Declination="%.5f" % d)
                   if who == "nina" else c.request("goto", "goto", ra="%.6f" % ra, dec="%.5f" % d, frame="apparent"))
        self.step("%s goto hour angle %g h, dec %g" % (who, ha, dec), c, req, gap)

    @rule(who=st.sampled_from(["nina", "phd2", "page1", "page2"]), gap=GAPS)
    def abort(self, who, gap):
        req = c = None
        if not self.skip:
            c = self.who(who)
            req = c.request("abort", "abort") if who.startswith("page") else c.request("abort", "PUT", "abortslew")
        self.step("%s abort" % who, c, req, gap)

    @rule(who=st.sampled_from(["nina", "page1"]), park=st.booleans(), gap=GAPS)
    def park(self, who, park, gap):
        req = c = None
        op = "park" if park else "unpark"
        if not self.skip:
            c = self.who(who)
            req = c.request(op, op) if who.startswith("page") else c.request(op, "PUT", op)
        self.step("%s %s" % (who, op), c, req, gap)

    @rule(who=st.sampled_from(["page1", "page2"]), direction=st.sampled_from(["north", "south", "east", "west"]),
          rate=st.sampled_from([4, 8]), gap=GAPS)
    def jog_hold(self, who, direction, rate, gap):
        req = c = None
        if not self.skip:
            c = self.who(who)
            req = c.request("jog", "jog", direction=direction, rate=str(rate))
        self.step("%s holds jog %s at rate %d" % (who, direction, rate), c, req, gap,
                  axis=2 if direction in ("north", "south") else 1)

    @rule(who=st.sampled_from(["page1", "page2"]), gap=GAPS)
    def jog_release(self, who, gap):
        req = c = None
        if not self.skip:
            c = self.who(who)
            req = c.request("release", "jog-stop")
        self.step("%s releases the jog pad" % who, c, req, gap)

    @rule(axis=st.sampled_from([0, 1]), rate=st.sampled_from([8, 11]), sign=st.sampled_from([1, -1]), gap=GAPS)
    def moveaxis(self, axis, rate, sign, gap):
        req = None
        if not self.skip:
            rates = self.axis_rates()
            r = rates[min(rate, len(rates) - 1)] * sign
            req = self.nina.request("move", "PUT", "moveaxis", Axis=axis, Rate=repr(r))
        self.step("nina moveaxis %d at rate %d%s" % (axis, rate, "" if sign > 0 else " reversed"),
                  None if self.skip else self.nina, req, gap, axis=axis + 1)

    @rule(axis=st.sampled_from([0, 1]), gap=GAPS)
    def moveaxis_stop(self, axis, gap):
        req = None if self.skip else self.nina.request("release", "PUT", "moveaxis", Axis=axis, Rate="0")
        self.step("nina moveaxis %d rate 0" % axis, None if self.skip else self.nina, req, gap)

    @rule(ns=PULSES, we=PULSES, gap=GAPS)
    def pulse(self, ns, we, gap):
        """PHD2's guide step: a pulse on each axis, in one write."""
        reqs = []
        if not self.skip:
            reqs = [self.phd2.request("pulse", "PUT", "pulseguide", Direction=0, Duration=ns),
                    self.phd2.request("pulse", "PUT", "pulseguide", Direction=3, Duration=we),
                    self.phd2.request("read", "GET", "ispulseguiding")]
            for r, ms, ax in zip(reqs, (ns, we, 0), (2, 1, 0)):
                r.duration, r.axis = ms, ax
        self.run.steps.append("phd2 pulses north %d ms and west %d ms (gap %g)" % (ns, we, gap))
        if not self.skip:
            self.batches.setdefault(self.phd2, []).extend(reqs)
            if gap > 0:
                self.flush()
                time.sleep(gap)

    @rule(who=st.sampled_from(["nina", "page2"]), on=st.booleans(), gap=GAPS)
    def tracking(self, who, on, gap):
        req = c = None
        if not self.skip:
            c = self.who(who)
            req = (c.request("tracking", "PUT", "tracking", Tracking="true" if on else "false") if who == "nina"
                   else c.request("tracking", "tracking", mode="sidereal" if on else "off"))
        self.step("%s tracking %s" % (who, "on" if on else "off"), c, req, gap)

    @rule(ha=HOUR_ANGLES, dec=DECS, gap=GAPS)
    def sync(self, ha, dec, gap):
        req = None
        if not self.skip:
            ra, d = self.target(ha, dec)
            req = self.nina.request("sync", "PUT", "synctocoordinates", RightAscension="%.6f" % ra, Declination="%.5f" % d)
        self.step("nina sync to hour angle %g h, dec %g" % (ha, dec), None if self.skip else self.nina, req, gap)

    @rule(who=st.sampled_from(["nina", "page1"]), site=SITES, gap=GAPS)
    def site(self, who, site, gap):
        lat, lon = site
        text = "%s site %g, %g" % (who, lat, lon)
        self.run.steps.append(text + " (gap %g)" % gap)
        if self.skip:
            return
        c = self.who(who)
        if who == "nina":   # the two members in one write, as a client sets a site
            reqs = [c.request("site", "PUT", "sitelatitude", SiteLatitude=lat),
                    c.request("site", "PUT", "sitelongitude", SiteLongitude=lon)]
            reqs[0].lat = lat
        else:
            reqs = [c.request("site", "setup", latitude=str(lat), longitude=str(lon))]
            reqs[0].lat = lat
        self.lat = lat
        self.batches.setdefault(c, []).extend(reqs)
        if gap > 0:
            self.flush()
            time.sleep(gap)

    def reports(self):
        out = {}
        try:
            a = {"parked": self.nina.get("atpark"), "slewing": self.nina.get("slewing"),
                 "tracking": self.nina.get("tracking"), "guiding": self.nina.get("ispulseguiding"),
                 "lat": self.nina.get("sitelatitude")}
            out["Alpaca API"] = a
        except Exception as e:  # not linked: nothing to compare
            if "connected" not in str(e).lower() and "link" not in str(e).lower():
                raise
        s = self.pages[0].state()
        if s.get("linked"):
            out["setup page"] = {"parked": bool(s.get("parked")), "slewing": bool(s.get("slewing")),
                                 "tracking": s.get("tracking") not in ("off", "", None),  # the mode's name
                                 "lat": float(self.pages[0].state("setup")["latitude"])}
        return out

    def close_front(self):
        self.watching = False
        if self.watcher.is_alive():
            self.watcher.join(3)
        for w in self.workers() + [self.watch]:
            w.close()
        self.server.close()


class IndiMachine(Base):
    """KStars and PHD2 on one indiserver."""

    def open_front(self):
        self.server = C.IndiServer(ARGS.indi_tools, ARGS.driver, ARGS.plugin, self.run.folder, DEVICE, LAT, LON, POLL_MS)
        self.kstars = C.IndiClient("kstars", self.server.port, DEVICE)
        self.phd2 = C.IndiClient("phd2", self.server.port, DEVICE)
        for c in (self.kstars, self.phd2):
            if not c.wait_prop("DEVICE_PORT", lambda p: True, 15):
                raise RuntimeError("the driver defined no DEVICE_PORT")

    def workers(self):
        return [self.kstars, self.phd2]

    def status_period(self):
        return POLL_MS / 1000.0

    def park_reports(self):
        out = []
        for t, name, state, values, msg in list(self.phd2.history) + list(self.kstars.history):
            if name == "TELESCOPE_PARK":
                parked = values.get("PARK") == "On" and state == "Ok"
                out.append((t, t, parked))
        return out

    def connect_op(self):
        k = self.kstars
        return k.request("connect", k.new_text("DEVICE_PORT", [("PORT", self.sim.tty)]) +
                         k.new_switch("CONNECTION", ["CONNECT"], ["DISCONNECT"]), "CONNECTION")

    @initialize()
    def connect_first(self):
        self.run.steps.append("kstars connect")
        self.start()
        if self.skip:
            return
        r = self.connect_op()
        self.kstars.submit([r])
        self.kstars.drain(15)
        self.kstars.wait_prop("CONNECTION", lambda p: p["values"].get("CONNECT") == "On" and p["state"] == "Ok", 15)
        self.lst0, self.t0 = self._lst_now(), C.now()

    def _lst_now(self):
        # Greenwich mean sidereal time, to a second, plus the site's longitude.
        jd = time.time() / 86400.0 + 2440587.5
        return (18.697374558 + 24.06570982441908 * (jd - 2451545.0) + LON / 15.0) % 24.0

    def k(self, op, xml, prop, text, gap, **attrs):
        req = None if self.skip else self.kstars.request(op, xml, prop)
        self.step("kstars " + text, None if self.skip else self.kstars, req, gap, **attrs)

    @rule(gap=GAPS)
    def connect(self, gap):
        if self.skip:
            return self.step("kstars connect", None, None, gap)
        self.step("kstars connect", self.kstars, self.connect_op(), gap)

    @rule(gap=GAPS)
    def disconnect(self, gap):
        x = "" if self.skip else self.kstars.new_switch("CONNECTION", ["DISCONNECT"], ["CONNECT"])
        self.k("disconnect", x, "CONNECTION", "disconnect", gap)

    def coords(self, how, ha, dec):
        ra, d = self.target(ha, dec)
        k = self.kstars
        return (k.new_switch("ON_COORD_SET", [how], [x for x in ("TRACK", "SLEW", "SYNC") if x != how]) +
                k.new_number("EQUATORIAL_EOD_COORD", [("RA", "%.6f" % ra), ("DEC", "%.5f" % d)]))

    @rule(ha=HOUR_ANGLES, dec=DECS, gap=GAPS)
    def goto(self, ha, dec, gap):
        x = "" if self.skip else self.coords("TRACK", ha, dec)
        self.k("goto", x, "EQUATORIAL_EOD_COORD", "goto hour angle %g h, dec %g" % (ha, dec), gap)

    @rule(ha=HOUR_ANGLES, dec=DECS, gap=GAPS)
    def sync(self, ha, dec, gap):
        x = "" if self.skip else self.coords("SYNC", ha, dec)
        self.k("sync", x, "EQUATORIAL_EOD_COORD", "sync to hour angle %g h, dec %g" % (ha, dec), gap)

    @rule(gap=GAPS)
    def abort(self, gap):
        x = "" if self.skip else self.kstars.new_switch("TELESCOPE_ABORT_MOTION", ["ABORT"])
        self.k("abort", x, "TELESCOPE_ABORT_MOTION", "abort", gap)

    @rule(park=st.booleans(), gap=GAPS)
    def park(self, park, gap):
        on, off = ("PARK", "UNPARK") if park else ("UNPARK", "PARK")
        x = "" if self.skip else self.kstars.new_switch("TELESCOPE_PARK", [on], [off])
        self.k(on.lower(), x, "TELESCOPE_PARK", on.lower(), gap)

    @rule(motion=st.sampled_from(["MOTION_NORTH", "MOTION_SOUTH", "MOTION_WEST", "MOTION_EAST"]), gap=GAPS)
    def jog_hold(self, motion, gap):
        prop = "TELESCOPE_MOTION_NS" if motion in ("MOTION_NORTH", "MOTION_SOUTH") else "TELESCOPE_MOTION_WE"
        x = "" if self.skip else self.kstars.new_switch(prop, [motion])
        self.k("jog", x, prop, "holds %s" % motion, gap, axis=2 if prop.endswith("NS") else 1)

    @rule(ns=st.booleans(), gap=GAPS)
    def jog_release(self, ns, gap):
        prop, names = (("TELESCOPE_MOTION_NS", ["MOTION_NORTH", "MOTION_SOUTH"]) if ns else
                       ("TELESCOPE_MOTION_WE", ["MOTION_WEST", "MOTION_EAST"]))
        x = "" if self.skip else self.kstars.new_switch(prop, [], names)
        self.k("release", x, prop, "releases %s" % prop, gap)

    @rule(on=st.booleans(), gap=GAPS)
    def tracking(self, on, gap):
        a, b = ("TRACK_ON", "TRACK_OFF") if on else ("TRACK_OFF", "TRACK_ON")
        x = "" if self.skip else self.kstars.new_switch("TELESCOPE_TRACK_STATE", [a], [b])
        self.k("tracking", x, "TELESCOPE_TRACK_STATE", "tracking %s" % ("on" if on else "off"), gap)

    @rule(site=SITES, gap=GAPS)
    def site(self, site, gap):
        lat, lon = site
        x = "" if self.skip else self.kstars.new_number("GEOGRAPHIC_COORD", [("LAT", lat), ("LONG", lon % 360), ("ELEV", 0)])
        if not self.skip:
            self.lat = lat
        self.k("site", x, "GEOGRAPHIC_COORD", "site %g, %g" % (lat, lon), gap, lat=lat)

    @rule(ns=PULSES, we=PULSES, gap=GAPS)
    def pulse(self, ns, we, gap):
        """PHD2's guide step: both axes' timed pulses in one write."""
        self.run.steps.append("phd2 pulses north %d ms and west %d ms (gap %g)" % (ns, we, gap))
        if self.skip:
            return
        p = self.phd2
        a = p.request("pulse", p.new_number("TELESCOPE_TIMED_GUIDE_NS", [("TIMED_GUIDE_N", ns), ("TIMED_GUIDE_S", 0)]),
                      "TELESCOPE_TIMED_GUIDE_NS")
        b = p.request("pulse", p.new_number("TELESCOPE_TIMED_GUIDE_WE", [("TIMED_GUIDE_W", we), ("TIMED_GUIDE_E", 0)]),
                      "TELESCOPE_TIMED_GUIDE_WE")
        a.duration, a.axis, b.duration, b.axis = ns, 2, we, 1
        self.batches.setdefault(p, []).extend([a, b])
        if gap > 0:
            self.flush()
            time.sleep(gap)

    def reports(self):
        out = {}
        for c in (self.kstars, self.phd2):
            conn = c.prop("CONNECTION")
            if not conn or conn["values"].get("CONNECT") != "On":
                continue
            r = {}
            park = c.prop("TELESCOPE_PARK")
            if park:
                r["parked"] = park["values"].get("PARK") == "On"
            track = c.prop("TELESCOPE_TRACK_STATE")
            if track:
                r["tracking"] = track["values"].get("TRACK_ON") == "On"
            r["guiding"] = any((c.prop(n) or {}).get("state") == "Busy"
                               for n in ("TELESCOPE_TIMED_GUIDE_NS", "TELESCOPE_TIMED_GUIDE_WE"))
            eod = c.prop("EQUATORIAL_EOD_COORD")
            if eod and eod["state"] == "Busy":
                r["goto_busy"] = True
            geo = c.prop("GEOGRAPHIC_COORD")
            if geo and "LAT" in geo["values"]:
                r["lat"] = float(geo["values"]["LAT"])
            out["INDI " + c.name] = r
        return out

    def close_front(self):
        for w in self.workers():
            w.close()
        self.server.close()


def machine_for(config):
    return AlpacaMachine if config == "alpaca" else IndiMachine


def run_seed(seed):
    """One seed's examples: True when nothing was found."""
    ARGS.current_seed = seed
    Run.failures, Run.shrink_until, Run.examples, Run.known_seen = {}, None, 0, {}
    cls = machine_for(ARGS.config)

    def factory():
        return cls()
    use_seed(seed)(factory)
    s = settings(max_examples=ARGS.examples, stateful_step_count=ARGS.steps, deadline=None, database=None,
                 suppress_health_check=list(HealthCheck), print_blob=False,
                 phases=[Phase.explicit, Phase.generate, Phase.shrink],
                 verbosity=Verbosity.debug if os.environ.get("HARNESS_DEBUG") else Verbosity.normal)
    t = time.monotonic()
    try:
        run_state_machine_as_test(factory, settings=s)
    except BaseException as e:  # Hypothesis has printed the shrunk steps; say which seed gives them
        if isinstance(e, KeyboardInterrupt):
            raise
        found = [str(x) for x in getattr(e, "exceptions", [e])]
        print("\n[seed %d] FAILED after %d examples (%.0f s); the shortest sequence found:\n%s\n"
              % (seed, Run.examples, time.monotonic() - t, "\n\n".join(found)), flush=True)
        return False, "\n".join(found)
    print("[seed %d] passed: %d examples in %.0f s%s" % (
        seed, Run.examples, time.monotonic() - t,
        "".join("; known fault \"%s\" %d times" % kv for kv in Run.known_seen.items())), flush=True)
    return True, ""


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--config", choices=["alpaca", "indi"], required=True)
    p.add_argument("--seed", type=int, action="append", help="a seed (repeatable)")
    p.add_argument("--examples", type=int, default=6, help="examples per seed")
    p.add_argument("--steps", type=int, default=20, help="operations per example at most")
    p.add_argument("--minutes", type=float, default=0, help="run seed after seed for this long (the soak)")
    p.add_argument("--shrink-seconds", type=float, default=120, help="time given to shrinking a failure")
    p.add_argument("--known", action="append", default=[],
                   help="TEXT=WHY: a finding containing TEXT is a known fault (WHY), shown but not failed")
    p.add_argument("--verbose", action="store_true", help="print every example's operations")
    p.add_argument("--keep", action="store_true", help="keep every example's folder")
    p.add_argument("--out", required=True)
    p.add_argument("--sim", required=True)
    p.add_argument("--plugin", required=True)
    p.add_argument("--server", help="mirelund-alpaca")
    p.add_argument("--driver", help="indi_mirelund_telescope")
    p.add_argument("--indi-tools", help="the folder holding indiserver")
    ARGS = p.parse_args()
    # Ended by a signal (a test's timeout), the harness still stops what it started, and ends
    # at once: Hypothesis would take an exception raised here for a failing example and go on.
    def ended(signo, frame):
        C.stop_all()
        os._exit(128 + signo)
    for signo in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signo, ended)
    os.makedirs(ARGS.out, exist_ok=True)
    seeds = ARGS.seed or [1]
    results = []
    if ARGS.minutes:
        end = time.monotonic() + ARGS.minutes * 60
        s = seeds[0]
        while time.monotonic() < end:
            results.append((s,) + run_seed(s))
            s += 1
    else:
        for s in seeds:
            results.append((s,) + run_seed(s))
    failed = [(s, text) for s, ok, text in results if not ok]
    print("%d seeds, %d failed%s" % (len(results), len(failed), (": " + str([s for s, _ in failed])) if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
