"""The programs under test and the clients that drive them, as users run them.

Each client keeps one connection and runs its requests in order on a thread of its own, so
several clients act on the mount at once. A batch of requests goes out in one write (a gap of
zero between operations). Every request is stamped on the system's monotonic clock when it is
written and when its answer is read; the simulator's log carries where its own time starts on
that clock, so requests and frames can be laid side by side.
"""

import atexit
import json
import os
import queue
import re
import socket
import subprocess
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

now = time.monotonic


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Request:
    """One request as a client sent it, and what came back."""

    def __init__(self, client, op, what, note=""):
        self.client, self.op, self.what, self.note = client, op, what, note
        self.sent = self.done = None
        self.ok = None          # True when the front end took it, False when it refused it
        self.error = 0          # Alpaca's ErrorNumber, or the HTTP status when it is not 200
        self.message = ""
        self.value = None

    @property
    def taken(self):
        """The earliest the server can have begun on it: once written, and once the request before
        it in the same write was answered."""
        before = getattr(self, "after", None)
        return self.sent if before is None or before.done is None else max(self.sent, before.done)

    @property
    def waited(self):
        return None if self.done is None else self.done - self.sent

    def __repr__(self):
        return "%s %s %s%s" % (self.client, self.op, self.what, "" if self.ok is None else
                               (" ok" if self.ok else " refused %s %r" % (self.error, self.message[:60])))


# The clients open now, so an example that breaks while starting closes the ones it made.
OPEN = []


class Worker:
    """A client's own thread: batches run in the order they were handed over."""

    def __init__(self, name):
        OPEN.append(self)
        self.name = name
        self.requests = []
        self._q = queue.Queue()
        self._idle = threading.Event()
        self._idle.set()
        self._pending = 0
        self._lock = threading.Lock()
        self.failure = None
        self._thread = threading.Thread(target=self._run, daemon=True, name=name)
        self._thread.start()

    def submit(self, batch):
        with self._lock:
            self._pending += 1
            self._idle.clear()
            self.requests.extend(batch)
        self._q.put(batch)

    def drain(self, timeout=30.0):
        return self._idle.wait(timeout)

    def close(self):
        if self in OPEN:
            OPEN.remove(self)
        self._q.put(None)
        self._thread.join(5)

    def _run(self):
        while True:
            batch = self._q.get()
            if batch is None:
                return
            try:
                self.run_batch(batch)
            except Exception as e:  # a broken connection is a finding, not a crash of the harness
                self.failure = "%s: %s: %r" % (self.name, type(e).__name__, e)
                for r in batch:
                    if r.done is None:
                        r.done, r.ok, r.message = now(), False, "no answer: %r" % e
            with self._lock:
                self._pending -= 1
                if self._pending == 0:
                    self._idle.set()

    def run_batch(self, batch):
        raise NotImplementedError


# --- HTTP: the Alpaca API and the setup page ---------------------------------------------------

class Http:
    """A kept-open HTTP/1.1 connection that can write several requests at once (pipelining)."""

    def __init__(self, port):
        self.port = port
        self.sock = None
        self.buf = b""

    def _connect(self):
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def raw(self, method, path, body=None, headers=()):
        host = "127.0.0.1:%d" % self.port
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: " + host, "Connection: keep-alive"]
        lines += ["%s: %s" % h for h in headers]
        data = b""
        if body is not None:
            data = body.encode()
            lines += ["Content-Type: application/x-www-form-urlencoded", "Content-Length: %d" % len(data)]
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + data

    def exchange(self, wires, stamp_sent, stamp_done):
        """Writes every request in one write, then reads their answers in order."""
        if self.sock is None:
            self._connect()
        stamp_sent(now())
        self.sock.sendall(b"".join(wires))
        for i in range(len(wires)):
            status, body = self._read_one()
            stamp_done(i, now(), status, body)

    def _read_one(self):
        while b"\r\n\r\n" not in self.buf:
            self._recv()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        length, close = 0, False
        for line in lines[1:]:
            k, _, v = line.partition(":")
            if k.strip().lower() == "content-length":
                length = int(v.strip())
            if k.strip().lower() == "connection" and v.strip().lower() == "close":
                close = True
        while len(self.buf) < length:
            self._recv()
        body, self.buf = self.buf[:length], self.buf[length:]
        if close:
            self.close()
        return status, body.decode("utf-8", "replace")

    def _recv(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            self.close()
            raise ConnectionError("the server closed the connection")
        self.buf += chunk

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


class HttpWorker(Worker):
    def __init__(self, name, port):
        self.http = Http(port)
        super().__init__(name)

    def wire(self, r):
        raise NotImplementedError

    def answer(self, r, status, body):
        raise NotImplementedError

    def run_batch(self, batch):
        # HTTP/1.1 answers pipelined requests in order: each is read once the one before it was
        # answered. (An INDI driver reads a whole write and answers as it goes: no such order.)
        for before, r in zip(batch, batch[1:]):
            r.after = before

        def sent(t):
            for r in batch:
                r.sent = t

        def done(i, t, status, body):
            batch[i].done = t
            self.answer(batch[i], status, body)

        try:
            self.http.exchange([self.wire(r) for r in batch], sent, done)
        except (ConnectionError, OSError):
            # The server may close a kept-open connection between requests: once more, on a new one.
            self.http.close()
            if all(r.done is None for r in batch):
                self.http.exchange([self.wire(r) for r in batch], sent, done)
            else:
                raise

    def close(self):
        super().close()
        self.http.close()


class AlpacaClient(HttpWorker):
    """An Alpaca client (NINA, PHD2, ConformU): PUTs and GETs on /api/v1/telescope/0/."""

    def __init__(self, name, port, client_id):
        self.client_id = client_id
        self.tid = 0
        super().__init__(name, port)

    def request(self, op, method, member, **params):
        r = Request(self.name, op, "%s %s %s" % (method, member, " ".join("%s=%s" % kv for kv in params.items())))
        r.method, r.member, r.params = method, member, params
        return r

    def wire(self, r):
        self.tid += 1
        p = dict(r.params, ClientID=self.client_id, ClientTransactionID=self.tid)
        enc = urllib.parse.urlencode(p)
        path = "/api/v1/telescope/0/" + r.member
        if r.method == "GET":
            return self.http.raw("GET", path + "?" + enc)
        return self.http.raw("PUT", path, enc)

    def answer(self, r, status, body):
        if status != 200:
            r.ok, r.error, r.message = False, status, body
            return
        try:
            j = json.loads(body)
        except ValueError:
            r.ok, r.error, r.message = False, -1, "not JSON: " + body[:80]
            return
        r.error = j.get("ErrorNumber", 0)
        r.message = j.get("ErrorMessage", "")
        r.value = j.get("Value")
        r.ok = r.error == 0

    def get(self, member):
        """A read outside the client's queue, on a connection of its own (for the checks)."""
        h = Http(self.http.port)
        out = {}
        h.exchange([h.raw("GET", "/api/v1/telescope/0/%s?ClientID=%d&ClientTransactionID=1" % (member, self.client_id))],
                   lambda t: None, lambda i, t, s, b: out.update(status=s, body=b))
        h.close()
        j = json.loads(out["body"])
        if j.get("ErrorNumber", 0):
            raise RuntimeError("%s: %s" % (member, j.get("ErrorMessage")))
        return j["Value"]


class PageClient(HttpWorker):
    """The setup page in a browser: it fetches its token from the server, as the page's script
    does, and posts its actions with it; while its jog pad is held it sends a keep-alive four
    times a second, as the page does."""

    def __init__(self, name, port):
        super().__init__(name, port)
        h = Http(port)
        got = {}
        h.exchange([h.raw("GET", "/setup/api/token")], lambda t: None,
                   lambda i, t, s, b: got.update(status=s, body=b))
        h.close()
        try:
            self.token = json.loads(got.get("body") or "{}").get("token", "")
        except ValueError:
            self.token = ""
        if got.get("status") != 200 or not self.token:
            raise RuntimeError("the server handed the page no token: %r" % got.get("body"))
        self.keep = None
        self.keep_stop = threading.Event()
        self.alive = []   # the keep-alives, as requests
        self.let_go = []  # when the pad let go by itself (a keep-alive refused or unanswered)

    def request(self, op, action, **params):
        r = Request(self.name, op, "POST %s %s" % (action, " ".join("%s=%s" % kv for kv in params.items())))
        r.action, r.params = action, params
        return r

    def wire(self, r):
        return self.http.raw("POST", "/setup/api/" + r.action, urllib.parse.urlencode(dict(r.params, token=self.token)),
                             headers=[("X-Mirelund-Token", self.token), ("Origin", "http://127.0.0.1:%d" % self.http.port)])

    def answer(self, r, status, body):
        if status != 200:
            r.ok, r.error, r.message = False, status, body
            return
        j = json.loads(body)
        r.ok, r.message = bool(j.get("ok")), j.get("message", "")
        if r.action == "jog" and r.ok:
            self._start_keepalive()
        if r.action in ("jog-stop", "disconnect"):
            self._stop_keepalive()

    def _start_keepalive(self):
        self._stop_keepalive()
        self.keep_stop = threading.Event()
        stop = self.keep_stop

        def beat():
            h = Http(self.http.port)
            while not stop.wait(0.25):
                r = self.request("alive", "jog-alive")
                self.alive.append(r)

                def sent(t, r=r):
                    r.sent = t

                def done(i, t, s, b, r=r):
                    r.done = t
                    self.answer(r, s, b)
                try:
                    h.exchange([self.wire(r)], sent, done)
                except (ConnectionError, OSError) as e:
                    r.done, r.ok, r.message = now(), False, "no answer: %r" % e
                    h.close()
                if r.ok is False:
                    self.let_go.append(r.sent)
                    break  # the page's own rule: a refused keep-alive lets go of the pad
            h.close()

        self.keep = threading.Thread(target=beat, daemon=True)
        self.keep.start()

    def _stop_keepalive(self):
        if self.keep is not None:
            self.keep_stop.set()
            if self.keep is not threading.current_thread():
                self.keep.join(3)
            self.keep = None

    def holding(self):
        return self.keep is not None and self.keep.is_alive()

    def state(self, what="state"):
        """The page's own read of the session (what = "state" or "setup")."""
        h = Http(self.http.port)
        out = {}
        h.exchange([h.raw("GET", "/setup/api/" + what)], lambda t: None, lambda i, t, s, b: out.update(body=b))
        h.close()
        return json.loads(out["body"])

    def close(self):
        self._stop_keepalive()
        super().close()


# --- INDI ---------------------------------------------------------------------------------------

class IndiClient(Worker):
    """An INDI client on indiserver's TCP port: it keeps every property's latest state and
    values, and the time each set message came. A request waits until the driver answers the
    property it set (any state: Busy, Ok or Alert)."""

    def __init__(self, name, port, device):
        self.device = device
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.lock = threading.Condition()
        self.props = {}      # name -> {"state":..., "values":{...}}
        self.history = []    # (t, name, state, values, message)
        self.messages = []
        self.dead = False
        self._parser = ET.XMLPullParser(events=("end",))
        self._parser.feed(b"<stream>")
        self._depth_tags = ("defSwitchVector", "defNumberVector", "defTextVector", "defLightVector",
                            "setSwitchVector", "setNumberVector", "setTextVector", "setLightVector", "message",
                            "delProperty", "defBLOBVector", "setBLOBVector")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        super().__init__(name)
        self.sock.sendall(b"<getProperties version='1.7'/>\n")

    def _read(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            t = now()
            try:
                self._take(chunk, t)
            except Exception as e:  # the stream cannot be read on: a finding, and no more waiting on it
                self.failure = "%s: the INDI stream became unreadable: %r" % (self.name, e)
                with self.lock:
                    self.dead = True
                    self.lock.notify_all()
                return

    def _take(self, chunk, t):
        if True:
            self._parser.feed(chunk)
            for _, el in self._parser.read_events():
                if el.tag not in self._depth_tags:
                    continue
                name = el.get("name")
                with self.lock:
                    if el.get("message"):
                        self.messages.append((t, name, el.get("message")))
                    if name and el.tag.startswith(("def", "set")):
                        p = self.props.setdefault(name, {"state": None, "values": {}})
                        if el.get("state"):
                            p["state"] = el.get("state")
                        for c in el:
                            p["values"][c.get("name")] = (c.text or "").strip()
                        self.history.append((t, name, p["state"], dict(p["values"]), el.get("message") or ""))
                    self.lock.notify_all()
                el.clear()

    # The XML of one new*Vector.
    def new_switch(self, prop, on, off=()):
        items = "".join("<oneSwitch name='%s'>On</oneSwitch>" % e for e in on)
        items += "".join("<oneSwitch name='%s'>Off</oneSwitch>" % e for e in off)
        return "<newSwitchVector device='%s' name='%s'>%s</newSwitchVector>\n" % (self.device, prop, items)

    def new_number(self, prop, values):
        items = "".join("<oneNumber name='%s'>%s</oneNumber>" % kv for kv in values)
        return "<newNumberVector device='%s' name='%s'>%s</newNumberVector>\n" % (self.device, prop, items)

    def new_text(self, prop, values):
        items = "".join("<oneText name='%s'>%s</oneText>" % kv for kv in values)
        return "<newTextVector device='%s' name='%s'>%s</newTextVector>\n" % (self.device, prop, items)

    def request(self, op, xml, answered_by):
        props = re.findall(r"name='([A-Z_0-9]+)'>(?=<one)", xml)
        items = re.findall(r"<one\w+ name='([A-Z_0-9]+)'>([^<]*)<", xml)
        r = Request(self.name, op, "%s %s" % ("+".join(props), ", ".join("%s=%s" % kv for kv in items)))
        r.xml, r.answered_by = xml, answered_by
        return r

    def run_batch(self, batch):
        with self.lock:
            mark = len(self.history)
        t = now()
        for r in batch:
            r.sent = t
        self.sock.sendall("".join(r.xml for r in batch).encode())
        end = t + 5.0
        for r in batch:
            with self.lock:
                while r.done is None:
                    for (ht, name, state, values, msg) in self.history[mark:]:
                        if name == r.answered_by:
                            r.done, r.value, r.message = ht, (state, values), msg
                            r.ok = state != "Alert"
                            break
                    if r.done is None:
                        left = end - now()
                        if left <= 0 or self.dead:
                            r.done, r.ok, r.message = now(), False, "no answer to %s in 5 s" % r.answered_by
                            break
                        self.lock.wait(min(left, 0.05))

    def wait_prop(self, name, pred, timeout):
        end = now() + timeout
        with self.lock:
            while not (name in self.props and pred(self.props[name])):
                left = end - now()
                if left <= 0:
                    return False
                self.lock.wait(min(left, 0.05))
            return True

    def prop(self, name):
        with self.lock:
            p = self.props.get(name)
            return None if p is None else {"state": p["state"], "values": dict(p["values"])}

    def close(self):
        super().close()
        try:
            self.sock.close()
        except OSError:
            pass


# --- The programs ----------------------------------------------------------------------------------

# Every program an example starts, until it is stopped: an example that breaks anywhere, while
# starting included, stops them all (stop_all), and so does the harness's own exit.
RUNNING = []


def spawn(argv, **kw):
    proc = subprocess.Popen(argv, **kw)
    RUNNING.append(proc)
    return proc


def stop_all():
    """Closes every client still open, then stops every program still running."""
    for w in list(OPEN):
        try:
            w.close()
        except Exception:
            pass
    while RUNNING:
        stop(RUNNING[-1])


atexit.register(stop_all)

class Sim:
    """mirelund-sim on a pseudo-terminal, its log in the run's folder."""

    def __init__(self, exe, folder, extra=()):
        self.log_path = os.path.join(folder, "sim.jsonl")
        self.tty = os.path.join(folder, "tty")
        self.err = open(os.path.join(folder, "sim.err"), "w")
        self.proc = spawn([exe, "--link", self.tty, "--log", self.log_path] + list(extra),
                          stdout=subprocess.PIPE, stderr=self.err)
        self.device = self.proc.stdout.readline().decode().strip()
        self.epoch = None
        for _ in range(100):
            try:
                with open(self.log_path) as f:
                    first = json.loads(f.readline())
                    self.epoch = first["monotonic"]
                    break
            except (OSError, ValueError, KeyError):
                time.sleep(0.02)
        if self.epoch is None:
            self.close()
            raise RuntimeError("the simulator's log gives no start on the monotonic clock")

    def close(self):
        stop(self.proc)
        self.proc.stdout.close()
        self.err.close()


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if proc in RUNNING:
        RUNNING.remove(proc)


class AlpacaServer:
    def __init__(self, exe, plugin, sim, folder, lat, lon):
        self.err_path = os.path.join(folder, "server.err")
        self.err = open(self.err_path, "w")
        for attempt in range(5):
            self.port = free_port()
            argv = [exe, "--plugin", plugin, "--port", sim.tty, "--lat", str(lat), "--lon", str(lon),
                    "--config", os.path.join(folder, "alpaca.ini"), "--http-port", str(self.port),
                    "--discovery-port", "0"]
            self.proc = spawn(argv, stdout=subprocess.PIPE, stderr=self.err)
            line = self.proc.stdout.readline().decode()
            if "listening" in line:
                return
            stop(self.proc)  # it may still run having said something else
            self.proc.stdout.close()
            if attempt == 4 or "cannot listen" not in open(self.err_path).read():
                self.err.close()
                raise RuntimeError("the Alpaca server did not start: " + open(self.err_path).read())

    def close(self):
        stop(self.proc)
        self.proc.stdout.close()
        self.err.close()


class IndiServer:
    """indiserver with the driver, its own port, socket and HOME (with the site in the driver's
    configuration file, as KStars leaves it)."""

    def __init__(self, tools, driver, plugin, folder, device, lat, lon, poll_ms):
        home = os.path.join(folder, "home")
        os.makedirs(os.path.join(home, ".indi"), exist_ok=True)
        with open(os.path.join(home, ".indi", device + "_config.xml"), "w") as c:
            c.write("<INDIDriver>\n<newNumberVector device='%s' name='GEOGRAPHIC_COORD'>\n"
                    "  <oneNumber name='LAT'>%s</oneNumber>\n  <oneNumber name='LONG'>%s</oneNumber>\n"
                    "  <oneNumber name='ELEV'>0</oneNumber>\n</newNumberVector>\n"
                    "<newNumberVector device='%s' name='POLLING_PERIOD'>\n"
                    "  <oneNumber name='PERIOD_MS'>%d</oneNumber>\n</newNumberVector>\n</INDIDriver>\n"
                    % (device, lat, lon, device, poll_ms))
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   MIRELUND_PLUGIN=plugin, QT_QPA_PLATFORM="offscreen")
        self.log_path = os.path.join(folder, "indiserver.log")
        self.log = open(self.log_path, "w")
        sock = os.path.join(folder, "indiserver.sock")
        for attempt in range(5):
            self.port = free_port()
            if os.path.exists(sock):
                os.unlink(sock)
            self.proc = spawn([os.path.join(tools, "indiserver"), "-p", str(self.port), "-u", sock,
                               "-r", "0", driver], stdout=self.log, stderr=self.log, env=env)
            end = now() + 20
            while now() < end and self.proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    time.sleep(0.05)
            if self.proc.poll() is None:
                break
        stop(self.proc)  # running but not answering within its time: it goes too
        self.log.close()
        raise RuntimeError("indiserver did not start: " + open(self.log_path).read()[-2000:])

    def close(self):
        stop(self.proc)
        self.log.close()

