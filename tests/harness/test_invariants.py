#!/usr/bin/python3
"""The checks of invariants.py on small made-up logs: each must see the fault when there is one,
and stay quiet on the same log without it."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # the source tree stays as it was checked out
import invariants as I       # noqa: E402
from clients import Request  # noqa: E402

EPOCH = 1000.0  # the log's t = 0 on the monotonic clock


def state(t, mode1="track", mode2="track", a1=10.0, a2=-20.0, track1=15.041069):
    return {"t": t, "state": {"a1": a1, "a2": a2, "v1": 0, "v2": 0, "track1": track1, "track2": 0,
                              "moving1": mode1 != "track", "moving2": mode2 != "track",
                              "mode1": mode1, "mode2": mode2, "dir": 1}}


def log_of(lines):
    f = tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False)
    f.write(json.dumps({"t": 0.0, "event": "start", "monotonic": EPOCH}) + "\n")
    for e in lines:
        f.write(json.dumps(e if isinstance(e, dict) else {"t": e[0], "dir": "rx", "frame": e[1]}) + "\n")
    f.close()
    log = I.SimLog(f.name, EPOCH)
    os.unlink(f.name)
    return log


def req(client, op, sent, done, ok=True, message="", **attrs):
    r = Request(client, op, op)
    r.sent, r.done, r.ok, r.message = EPOCH + sent, EPOCH + done, ok, message
    for k, v in attrs.items():
        setattr(r, k, v)
    return r


class Aborts(unittest.TestCase):
    def findings(self, frames, abort, starts=()):
        return I.check_aborts(log_of([state(0.0, "goto", "goto")] + frames), [abort] + list(starts), list(starts))

    def test_cases(self):
        taken = req("nina", "abort", 1.0, 1.01)
        cases = [
            ("both stops at once", [(1.002, "<1x>"), (1.004, "<2x>")], taken, None),
            ("tracking rates end a move", [state(0.5, "move", "track"), (1.002, "<1ve15.0>"), (1.004, "<2ve0.0>")],
             taken, None),
            ("one axis left", [(1.002, "<1x>")], taken, "no stop of axis 2"),
            ("the position read under way", [(1.001, "<2p?>"), (1.002, "<1t?>"), (1.003, "<2t?>"), (1.004, "<1x>"),
                                             (1.005, "<2x>")], taken, None),
            ("behind a whole status poll", [(1.001, "<1p?>"), (1.002, "<2p?>"), (1.003, "<1t?>"), (1.004, "<2t?>"),
                                            (1.005, "<1t?>"), (1.006, "<1x>"), (1.007, "<2x>")], taken,
             "after 5 other frames"),
            ("after the link under way, its own speeds no stops",
             [(1.001, f) for f in ("<1d-1>", "<1zs?>", "<1a?>", "<2a?>", "<1v?>", "<2v?>", "<1ve0.0>", "<2ve0.0>",
                                   "<1zv?>", "<1la-33.9>", "<1lt3.0>", "<1lh-3.0>")] +
             [(1.002, "<1x>"), (1.003, "<2x>")], taken, None),
            ("behind the link and the reads after it",
             [(1.001, f) for f in ("<1d-1>", "<1zs?>", "<1ve0.0>", "<2ve0.0>", "<1lh-3.0>", "<1t?>", "<2t?>",
                                   "<1p?>", "<2p?>", "<1t?>")] + [(1.002, "<1x>"), (1.003, "<2x>")], taken,
             "after 6 other frames"),
            ("stops a second late are not its own", [(2.2, "<1x>"), (2.21, "<2x>")], taken, "no stop"),
            ("refused as parked while slewing", [],
             req("nina", "abort", 1.0, 1.01, ok=False, message="the mount is parked: nothing to abort"),
             "refused as parked while the mount moves"),
            ("refused with no mount linked", [{"t": 0.5, "event": "hangup"}],
             req("nina", "abort", 1.0, 1.01, ok=False, message="the telescope is not connected"), None),
        ]
        for name, frames, abort, want in cases:
            with self.subTest(name):
                got = self.findings(frames, abort)
                if want is None:
                    self.assertEqual(got, [])
                else:
                    self.assertEqual(len(got), 1, got)
                    self.assertIn(want, got[0])

    def test_a_disconnect_closing_the_device_as_it_is_taken(self):
        a = req("kstars", "abort", 1.0, 1.01)
        closing = [{"t": 1.012, "event": "hangup"}]
        self.assertEqual(I.check_aborts(log_of([state(0.0)] + closing), [a], []), [], "the mount stood")
        got = I.check_aborts(log_of([state(0.0, "move", "track")] + closing), [a], [])
        self.assertEqual(len(got), 1, got)
        self.assertIn("no stop", got[0], "a moving mount still wants its stop")

    def test_parked_with_nothing_moving_may_refuse(self):
        log = log_of([state(0.0, track1=0.0)])
        a = req("nina", "abort", 1.0, 1.01, ok=False, message="the mount is parked: nothing to abort")
        self.assertEqual(I.check_aborts(log, [a], []), [])

    def test_pipelined_abort_is_taken_after_the_request_before_it(self):
        connect = req("nina", "connect", 1.0, 1.5)
        abort = req("nina", "abort", 1.0, 1.52, after=connect)
        frames = [(1.1 + 0.01 * i, "<1p?>") for i in range(10)] + [(1.51, "<1x>"), (1.512, "<2x>")]
        self.assertEqual(I.check_aborts(log_of([state(0.0)] + frames), [connect, abort], []), [])


class Parked(unittest.TestCase):
    def test_turning_frames_between_parked_and_unpark(self):
        log = log_of([state(0.0, a1=0.0, a2=0.0, track1=0.0),
                      (1.5, "<1p0.0>"),       # a park asked for again: to where it stands
                      (1.6, "<2ve0.000000>"),  # standing still is no turn
                      (1.7, "<1ve15.041069>"),  # a fault: tracking on while parked
                      (2.5, "<1ve15.041069>")])  # after the unpark: fine
        reports = [(EPOCH + 1.0, EPOCH + 1.01, True)]
        unpark = req("nina", "unpark", 2.0, 2.1)
        spans = I.parked_spans(log, reports, [unpark], ("unpark",))
        self.assertEqual([(round(a, 3), round(b, 3)) for a, b in spans], [(1.01, 2.0)])
        got = I.check_parked(log, spans)
        self.assertEqual(len(got), 1, got)
        self.assertIn("<1ve15.041069> reached the mount at 1.700", got[0])

    def test_an_unpark_in_flight_when_the_report_was_asked_ends_it(self):
        # The unpark went out before the report of parked was asked and was answered after it:
        # the session may have served the report first, then the unpark and a goto.
        log = log_of([state(0.0), (1.2, "<1ve15.041069>")])
        reports = [(EPOCH + 1.0, EPOCH + 1.1, True)]
        unpark = req("page1", "unpark", 0.95, 1.15)
        spans = I.parked_spans(log, reports, [unpark], ("unpark",))
        self.assertEqual(I.check_parked(log, spans), [])


class Ownership(unittest.TestCase):
    def run_case(self, releaser, release_ok=True):
        log = log_of([state(0.0), (1.0, "<2v100.0>"), state(1.0, "track", "move"),
                      (2.0, "<2ve0.0>"), state(2.0)])
        start = req("page1", "jog", 0.99, 1.01, axis=2)
        release = req(releaser, "release", 1.99, 2.01, ok=release_ok)
        return I.check_ownership(log, [start], [start, release])

    def test_another_clients_release_ends_the_jog(self):
        got = self.run_case("page2")
        self.assertEqual(len(got), 1, got)
        self.assertIn("axis 2's move, started by page1", got[0])

    def test_its_own_release_may(self):
        self.assertEqual(self.run_case("page1"), [])


class Reports(unittest.TestCase):
    def test_front_ends_against_the_mount(self):
        s = state(0.0, a1=0.0, a2=0.0, track1=0.0)["state"]
        good = {"Alpaca API": {"parked": True, "slewing": False, "tracking": False, "guiding": False, "lat": 51.5}}
        self.assertEqual(I.check_reports(None, s, good, 51.5), [])
        bad = {"Alpaca API": {"parked": True, "tracking": True},
               "INDI phd2": {"parked": False, "lat": 0.0}}
        got = I.check_reports(None, s, bad, 51.5)
        self.assertTrue(any("tracking True" in g for g in got), got)
        self.assertTrue(any("site latitude 0.0000" in g for g in got), got)
        self.assertTrue(any("disagree on parked" in g for g in got), got)


class Waits(unittest.TestCase):
    def test_over_a_second(self):
        log = log_of([])
        got = I.check_waits(log, [req("a", "goto", 1.0, 1.9), req("b", "park", 1.0, 2.2)])
        self.assertEqual(len(got), 1, got)
        self.assertIn("waited 1.20 s", got[0])


if __name__ == "__main__":
    unittest.main()
