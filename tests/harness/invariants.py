"""What must hold of a run, checked on the simulator's own log: what reached the mount, and the
axes as the controller moved them, beside the clients' stamped requests.

Each check returns a list of findings (text); an empty list is a pass. A request's times are
put on the log's clock (seconds since the simulator started) before they are compared.
"""

import json
import re

FRAME = re.compile(r"^<(\d)([a-z]+)(.*)>$")

# What a front end's answer says when it refused an abort because the mount is parked, and when
# it refused one because no mount is linked (nothing can reach it then).
PARKED_WORDS = ("parked",)
UNLINKED_WORDS = ("not connected", "not linked")


class SimLog:
    def __init__(self, path, epoch, until=None):
        """until: where the run ended on the monotonic clock: what the programs did on their
        way out (the server's stop on SIGTERM) is left out."""
        self.epoch = epoch
        end = 1e18 if until is None else until - epoch
        self.rx = []       # (t, axis, command, argument, frame)
        self.states = []   # (t, state)
        self.events = []
        with open(path) as f:
            for line in f:
                try:
                    e = json.loads(line)
                except ValueError:
                    continue  # the last line may be half written
                if e.get("t", 0) > end:
                    break
                if e.get("dir") == "rx":
                    m = FRAME.match(e["frame"])
                    if m:
                        self.rx.append((e["t"], int(m.group(1)), m.group(2), m.group(3), e["frame"]))
                elif "state" in e:
                    self.states.append((e["t"], e["state"]))
                elif "event" in e:
                    self.events.append(e)

    def linked_at(self, t):
        """False once the client has closed the device (a disconnect), until it opens it again."""
        linked = True
        for e in self.events:
            if e["t"] > t:
                break
            if e["event"] == "hangup":
                linked = False
            elif e["event"] in ("client", "start"):
                linked = True
        return linked

    def t(self, mono):
        return None if mono is None else mono - self.epoch

    def state_at(self, t):
        """The last state logged at or before t."""
        best = None
        for st, s in self.states:
            if st > t:
                break
            best = s
        return best

    def states_between(self, a, b):
        return [(t, s) for t, s in self.states if a <= t <= b]

    def first_latitude(self):
        """The site's latitude the mount was linked with first."""
        for t, axis, cmd, arg, frame in self.rx:
            if cmd == "la":
                return float(arg)
        return None


def turns(cmd, arg):
    """True for a frame that sets an axis turning: a goto, a move, a tracking rate not zero."""
    if cmd == "p" and arg not in ("", "?"):
        return True
    if cmd in ("v", "ve") and arg not in ("", "?"):
        try:
            return abs(float(arg)) > 1e-9
        except ValueError:
            return True
    return False


def moving(s, axis):
    return s is not None and s["mode%d" % axis] != "track"


def show(log, r):
    return "[%.3f..%.3f] %r" % (log.t(r.sent), log.t(r.done) if r.done else -1, r)


# --- every abort reaches the mount as both axes' stop within one exchange of being taken -------------

LINKERS = ("connect", "disconnect", "site")
LINK_FRAMES = 16  # the link's frames at most, from <1d..> to <1lh..>


def is_stop(log, f):
    """A stop of the frame's axis: "x", or a tracking rate while no goto runs on it (which ends a
    move as well: the controller's move runs only until the next tracking rate)."""
    t, axis, cmd, arg, frame = f
    if cmd == "x":
        return True
    if cmd == "ve" and arg not in ("", "?"):
        s = log.state_at(t)
        return s is None or s["mode%d" % axis] != "goto"
    return False


def check_aborts(log, requests, motion_starts, exchanges=4):
    """An abort a front end took must bring a stop of each axis (is_stop), with at most `exchanges` other frames
    before them once it could be taken: the driver call under way then, which the session does
    not cut into. The longest a poll makes is the position read, two frames to each axis
    (<1p?> <2p?> <1t?> <2t?>); the calls after it wait for the stop. An abort refused
    as "parked" is wrong whenever the mount may be moving: the simulator shows motion when it was
    written, or a goto or move reached the mount while it waited and no other client could have
    started one in that time. With no mount linked (the device closed) nothing can be sent; a
    link being made or undone (connect, disconnect, a site change) is one driver call the abort
    waits for, so it is not counted in the frames before the stops. A link the server makes of
    its own (again, for a site in the other hemisphere) is one call too: its frames count as one."""
    out = []
    linking = [(log.t(r.sent), log.t(r.done) if r.done else 1e18) for r in requests
               if r.op in LINKERS and r.sent is not None]
    for a in requests:
        if a.op != "abort" or a.done is None:
            continue
        s0, s1 = log.t(a.taken), log.t(a.done)
        if not a.ok:
            if any(w in a.message.lower() for w in UNLINKED_WORDS):
                continue
            if not any(w in a.message.lower() for w in PARKED_WORDS):
                out.append("abort refused: %s" % show(log, a))
                continue
            st = log.state_at(s0)
            others = [r for r in motion_starts if r.client != a.client and r.sent is not None and s0 < log.t(r.sent) <= s1]
            late = [f for f in log.rx if s0 <= f[0] <= s1 + 0.05 and turns(f[2], f[3])]
            if moving(st, 1) or moving(st, 2) or (late and not others):
                out.append("abort refused as parked while the mount moves (%s): %s"
                           % ("moving when written" if (moving(st, 1) or moving(st, 2)) else
                              "%s reached it meanwhile" % late[0][4], show(log, a)))
            continue
        if not log.linked_at(s0) or not log.linked_at(s1):
            continue
        # A disconnect under way (sent before it, or in the same write) ends every motion and
        # closes the device as the abort is answered: with the mount standing there is nothing
        # to stop, and nothing could be sent.
        st = log.state_at(s0)
        if not (moving(st, 1) or moving(st, 2)) and any(
                e["event"] == "hangup" and s0 <= e["t"] <= s1 + 0.05 for e in log.events):
            continue
        seen, before, link = set(), [], None
        for f in log.rx:
            if f[0] < s0:
                continue
            if f[0] > s1 + 1.0:
                break  # later stops are someone else's (the server's own on its way out)
            # The link is one driver call, from the axis direction to the limits: its frames
            # (the axes' speeds it sets among them) are the call under way, not stops.
            if link is None and not seen and f[2] == "d" and f[3] not in ("", "?"):
                link = [f[4]]
                continue
            if link is not None:
                link.append(f[4])
                if f[2] == "lh" or len(link) > LINK_FRAMES:
                    before.append("link(%s..%s)" % (link[0], link[-1]) if f[2] == "lh" else " ".join(link))
                    link = None
                continue
            if is_stop(log, f):
                seen.add(f[1])
                if seen >= {1, 2}:
                    break
            elif not seen:
                before.append(f[4])
        if seen < {1, 2}:
            out.append("abort taken but the mount got no stop of %s: %s" % (
                " and ".join("axis %d" % n for n in (1, 2) if n not in seen), show(log, a)))
        elif len(before) > exchanges and not any(a0 <= s0 + 0.02 and s0 <= a1 for a0, a1 in linking):
            out.append("abort's stops came after %d other frames (%s): %s" % (len(before), " ".join(before[:8]), show(log, a)))
    return out


# --- no frame turns an axis while the session says parked --------------------------------------

def parked_spans(log, reports, requests, unparkers):
    """Where a front end said parked: from the answer of a report of parked to the first request
    that may end the park (unpark, connect, disconnect, a site change) or a report saying not
    parked, whichever is first. An unpark sent before the report and still unanswered when the
    report was asked may have ended the park any time since: the report does not outlive it.
    reports: [(sent, done, parked)] on the monotonic clock."""
    enders = [(log.t(r.sent), None if r.done is None else log.t(r.done))
              for r in requests if r.op in unparkers and r.sent is not None]
    spans = []
    reports = sorted(reports)
    for i, (sent, done, parked) in enumerate(reports):
        if not parked:
            continue
        start = log.t(done)
        asked = log.t(sent)
        ends = [max(e_sent, start) for e_sent, e_done in enders if e_done is None or e_done >= asked]
        end = min(ends + [log.t(s) for s, d, p in reports[i + 1:] if not p] + [1e18])
        if end > start:
            spans.append((start, end))
    merged = []
    for a, b in sorted(spans):
        if merged and a <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(b, merged[-1][1]))
        else:
            merged.append((a, b))
    return merged


def check_parked(log, spans):
    """A goto to where the axis already stands turns nothing (a park asked for again)."""
    out = []
    for t, axis, cmd, arg, frame in log.rx:
        for a, b in spans:
            if a <= t < b and turns(cmd, arg):
                if cmd == "p":
                    s = log.state_at(t)
                    try:
                        if s is not None and abs(float(arg) - s["a%d" % axis]) < 1e-3:
                            continue
                    except ValueError:
                        pass
                out.append("%s reached the mount at %.3f while it was reported parked (%.3f..%.3f)" % (frame, t, a, b))
    return out


# --- no client's release ends another client's motion ---------------------------------------------

def check_ownership(log, starts, requests, let_go=None, settle=0.15):
    """starts: requests that started a motion of their own (a jog, a move), answered ok. Each one
    owns the axis a move frame turned while it waited (when no other start waited then). The
    axis must keep moving until something that may end it: a request of its owner, any abort,
    park, unpark, goto, sync, site change, tracking change, connect or disconnect, another
    client's start or pulse. Ending at any other time (another client's release, a refused jog,
    another page's watchdog) is a finding, shown with what was in flight."""
    enders = ("abort", "park", "unpark", "goto", "sync", "site", "tracking", "connect", "disconnect",
              "jog", "move", "pulse")
    out = []
    def window(r):
        a = log.t(r.sent)
        b = log.t(r.done) if r.done is not None else 1e18
        if r.op == "pulse":
            b += getattr(r, "duration", 0) / 1000.0
        return a, b + settle

    for st in starts:
        if not st.ok or st.done is None:
            continue
        a, b = log.t(st.sent), log.t(st.done)
        if any(o is not st and o.op in ("jog", "move") and o.sent is not None and
               log.t(o.sent) <= b and (o.done is None or log.t(o.done) >= a) for o in starts):
            continue  # two starts at once: whose is whose is not known
        frames = [f for f in log.rx if a <= f[0] <= b + 0.05 and f[2] == "v" and turns("v", f[3])]
        if len(frames) != 1:
            continue
        t0, axis = frames[0][0], frames[0][1]
        # The first time the axis stands again after its start.
        ended = None
        for t, s in log.states:
            if t > t0 + 0.001 and not moving(s, axis):
                ended = t
                break
        if ended is None:
            continue
        legit = [r for r in requests if r.sent is not None and r is not st and
                 (r.client == st.client or
                  (r.op in enders and (r.ok or r.op not in ("jog", "move", "pulse")) and
                   getattr(r, "axis", axis) == axis))]
        if any(window(r)[0] - settle <= ended <= window(r)[1] for r in legit):
            continue
        if any(t0 - 0.3 <= log.t(t) <= ended for t in (let_go or {}).get(st.client, [])):
            continue  # the page let go of its own pad: its watchdog may end the jog
        near = [r for r in requests if r.sent is not None and window(r)[0] - 0.3 <= ended <= window(r)[1] + 0.3]
        out.append("axis %d's move, started by %s at %.3f, ended at %.3f by none of its own; in flight then: %s"
                   % (axis, st.client, t0, ended, "; ".join(show(log, r) for r in near) or "nothing"))
    return out


# --- no request waits more than 1 s -------------------------------------------------------------------

def check_waits(log, requests, limit=1.0):
    out = []
    for r in requests:
        if r.sent is None:
            continue
        if r.done is None:
            out.append("no answer at all: %s" % show(log, r))
        elif r.waited > limit:
            out.append("waited %.2f s: %s" % (r.waited, show(log, r)))
    return out


# --- once quiet, every front end reports what the mount does ------------------------------------------

def sim_view(state):
    """What a front end should report, from the simulator's axes."""
    return {
        "slewing": moving(state, 1) or moving(state, 2),
        "tracking": abs(state["track1"]) > 1.0,
        "at_park_position": abs(state["a1"]) < 0.01 and abs(state["a2"]) < 0.01 and
                            state["track1"] == 0 and state["track2"] == 0,
    }


def check_reports(log, state, reports, last_lat=None):
    """reports: {front end: {"parked":..,"slewing":..,"tracking":..,"guiding":..,"lat":..}}, read
    two status periods after the mount went quiet; state: the simulator's state then; last_lat:
    the latitude of the last site a front end took, else the one the mount was linked with."""
    out = []
    want = sim_view(state)
    parked_views = set()
    for who, r in reports.items():
        wrong = []
        if "slewing" in r and r["slewing"] != want["slewing"]:
            wrong.append("slewing %s" % r["slewing"])
        if "tracking" in r and r["tracking"] != want["tracking"]:
            wrong.append("tracking %s" % r["tracking"])
        if r.get("guiding"):
            wrong.append("pulse guiding")
        if r.get("goto_busy"):
            wrong.append("a goto still Busy")
        if "parked" in r:
            parked_views.add(r["parked"])
            if r["parked"] and not want["at_park_position"]:
                wrong.append("parked, yet the axes are not at the park position standing")
        if "lat" in r and last_lat is not None and abs(r["lat"] - last_lat) > 0.01:
            wrong.append("site latitude %.4f (the site in use: %.4f)" % (r["lat"], last_lat))
        if wrong:
            out.append("%s reports %s; the mount: %s" % (who, ", ".join(wrong), json.dumps(want)))
    if len(parked_views) > 1:
        out.append("the front ends disagree on parked: %s" % {w: r.get("parked") for w, r in reports.items()})
    return out
