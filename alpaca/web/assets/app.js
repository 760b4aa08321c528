// The setup and control page. Every value from the server goes into the page as text, never as
// markup; every change is a POST carrying a token the server handed this page. The page reads
// the mount's state once a second with a deadline, says so within three seconds when the server
// stops answering, and picks up again by itself when it is back (a restarted server included:
// it no longer knows the old token, so the page takes a new one and sends its change once more).
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const POLL_MS = 1000, DEADLINE_MS = 2000, QUIET_MS = 2000;

  // --- Words --------------------------------------------------------------------------------
  // The status area in the bar always shows the last word; the control's own line shows it too.
  function show(el, text, bad) {
    if (!el) return;
    el.textContent = text || "";
    el.classList.toggle("bad", !!bad);
  }
  function say(text, bad, el) {
    show($("message"), text, bad);
    if (!el) return;
    show(el, text, bad);
    // The line beside the control is brought into view when the control itself is in view.
    const r = el.getBoundingClientRect();
    if (text && r.height && (r.bottom > window.innerHeight || r.top < 0)) el.scrollIntoView({ block: "nearest" });
  }
  // A refusal says what to do about it.
  function withAdvice(text) {
    const t = text || "the server refused it";
    const lower = t.toLowerCase();
    let advice = "";
    if (/not (connected|linked)|no link|connect first/.test(lower)) advice = "Connect first.";
    else if (/\bparked\b|unpark/.test(lower) && !/unpark first/.test(lower)) advice = "Unpark first.";
    else if (/horizon/.test(lower)) advice = "Choose a target above the horizon limit.";
    else if (/not answering|did not answer/.test(lower)) advice = "Check that the server runs; the page reconnects by itself.";
    return advice && !lower.includes(advice.toLowerCase()) ? t + ". " + advice : t;
  }

  // --- Requests, each with a deadline ------------------------------------------------------
  let token = "";
  async function fetchWithin(url, options, ms) {
    const c = new AbortController();
    const timer = setTimeout(() => c.abort(), ms);
    try {
      return await fetch(url, Object.assign({ signal: c.signal, cache: "no-store", credentials: "same-origin" }, options));
    } finally {
      clearTimeout(timer);
    }
  }
  async function getJson(path, ms) {
    const res = await fetchWithin(path, {}, ms || DEADLINE_MS);
    if (!res.ok) throw new Error("HTTP " + res.status);
    return res.json();
  }
  async function newToken() {
    const t = await getJson("/setup/api/token");
    token = t.token;
    document.title = t.device ? t.title + " \u2014 " + t.device : t.title;
    show($("footer"), "Mirelund " + (t.version || ""));
    return t;
  }

  async function postOnce(action, fields, ms) {
    const body = new URLSearchParams(fields || {});
    body.set("token", token);
    const res = await fetchWithin("/setup/api/" + action, {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded", "X-Mirelund-Token": token },
      body: body,
    }, ms);
    const type = res.headers.get("Content-Type") || "";
    if (!type.startsWith("application/json")) return { ok: false, message: await res.text() };
    return res.json();
  }

  async function post(action, fields, ms) {
    try {
      let r = await postOnce(action, fields, ms || 5000);
      if (r.tokenUnknown) {
        // The server restarted (or this page is very old): a new token, and the change once more.
        await newToken();
        r = await postOnce(action, fields, ms || 5000);
      }
      return r;
    } catch (e) {
      return { ok: false, message: "the server is not answering", unreachable: true };
    }
  }

  // --- Operations that run on: their words stay until they end, then are replaced ----------
  const running = new Map();  // control line -> {until(state), done(state)}
  function follow(el, until, done) { running.set(el, { until: until, done: done }); }

  async function act(action, fields, el, pending, after) {
    running.delete(el);
    if (pending) say(pending, false, el);
    const r = await post(action, fields);
    if (!r.ok) {
      say(withAdvice(r.message), true, el);
    } else {
      say(r.message || "done", false, el);
      if (after) after(r);
    }
    poll();
    return r;
  }

  // --- Formatting -----------------------------------------------------------------------------
  function pad2(n) { return String(n).padStart(2, "0"); }
  function hms(hours, decimals) {
    const d = decimals === undefined ? 1 : decimals, f = Math.pow(10, d);
    let s = Math.round(((hours % 24) + 24) % 24 * 3600 * f) / f;
    if (s >= 86400) s -= 86400;
    const h = Math.floor(s / 3600); s -= h * 3600;
    const m = Math.floor(s / 60); s -= m * 60;
    return pad2(h) + ":" + pad2(m) + ":" + (d ? s.toFixed(d).padStart(3 + d, "0") : pad2(Math.round(s)));
  }
  function dms(deg) {
    const sign = deg < 0 ? "-" : "+";
    let s = Math.round(Math.abs(deg) * 3600);
    const d = Math.floor(s / 3600); s -= d * 3600;
    const m = Math.floor(s / 60); s -= m * 60;
    return sign + pad2(d) + ":" + pad2(m) + ":" + pad2(s);
  }
  function signedHm(hours) {
    const sign = hours < 0 ? "-" : "+";
    const m = Math.round(Math.abs(hours) * 60);
    return sign + Math.floor(m / 60) + "h" + pad2(m % 60) + "m";
  }
  function span(hours) {
    const m = Math.round(hours * 60);
    return Math.floor(m / 60) + " h " + pad2(m % 60) + " min";
  }
  function utcText(unix) {
    const d = new Date(unix * 1000);
    return pad2(d.getUTCHours()) + ":" + pad2(d.getUTCMinutes()) + ":" + pad2(d.getUTCSeconds());
  }
  function setText(id, text) { $(id).textContent = text; }

  // --- The state, shown ----------------------------------------------------------------------
  let state = null;      // the last state read
  let lastOkAt = 0;      // performance.now() of its answer
  let quiet = false;     // the server is not answering
  let polling = false;

  function render(s) {
    let link = s.linked ? "connected" : s.connecting ? "connecting\u2026" : "not connected";
    if (s.port) link += " (" + s.port + ")";
    if (s.problem) link += ": " + s.problem;
    setText("s-link", link);
    const known = s.positionKnown;
    setText("s-ra", known ? hms(s.raJ2000) : "\u2013");
    setText("s-dec", known ? dms(s.decJ2000) : "");
    setText("s-raapp", known ? hms(s.raApparent) : "\u2013");
    setText("s-decapp", known ? dms(s.decApparent) : "");
    setText("s-alt", known ? s.alt.toFixed(2) + "\u00b0" : "\u2013");
    setText("s-az", known ? s.az.toFixed(2) + "\u00b0" : "");
    setText("s-ha", known ? signedHm(s.hourAngle) : "\u2013");
    let toLimit = "\u2013";
    if (known) {
      const left = s.meridianLimit - s.hourAngle;
      toLimit = left <= 0 ? "past the limit (" + s.meridianLimit.toFixed(2) + " h)" : span(left);
    }
    setText("s-meridian", toLimit);
    setText("s-lst", hms(s.lst, 0));
    setText("s-utc", utcText(s.utc));
    setText("s-pier", known ? s.pierSide : "\u2013");
    setText("s-tracking", s.linked ? (s.trackingOn ? s.tracking : "off") : "\u2013");
    setText("s-parked", s.parked ? "yes" : s.parking ? "parking" : "no");
    setText("s-slewing", s.slewing ? "yes (" + s.motion + ")" : "no");
    setText("s-guiding", s.pulseGuiding ? "yes" : "no");
    setText("s-target", s.target || "none");
    setText("c-radec", known ? "RA " + hms(s.raJ2000, 0) + "  Dec " + dms(s.decJ2000) : "RA \u2013  Dec \u2013");
    setText("c-altaz", known ? "Alt " + s.alt.toFixed(1) + "\u00b0  Az " + s.az.toFixed(1) + "\u00b0" : "Alt \u2013  Az \u2013");
    setText("b-link", s.linked ? "connected" : s.connecting ? "connecting" : "not connected");
    $("b-link").classList.toggle("on", s.linked);
    $("b-slewing").hidden = !s.slewing;
    $("b-slewing").textContent = s.motion === "park" ? "parking" : s.motion === "jog" ? "jogging" : "slewing";
    $("b-parked").hidden = !s.parked;
    $("b-tracking").hidden = !(s.linked && s.trackingOn);
    $("b-tracking").textContent = "tracking " + s.tracking;
    $("b-guiding").hidden = !s.pulseGuiding;
    for (const b of document.querySelectorAll(".trackbtn"))
      b.setAttribute("aria-pressed", String(s.linked && (s.trackingOn ? s.tracking : "off") === b.dataset.mode));
    for (const [el, op] of running) {
      if (op.until(s)) {
        const words = op.done(s);
        running.delete(el);
        say(words.text, words.bad, el);
      }
    }
  }

  // Each control is enabled only when it can act, with the reason beside it when it cannot.
  function enable(ids, why, reasonId) {
    for (const id of ids) {
      const el = $(id);
      el.disabled = !!why;
    }
    if (reasonId) setText(reasonId, why || "");
  }
  function controls() {
    const s = state;
    const off = quiet ? "the server is not answering: this waits until it does" : "";
    const linked = s && s.linked && !off;
    const notLinked = off || (!s ? "reading the mount\u2026" : s.connecting ? "a connect is under way" : !s.linked ? "connect first" : "");
    $("connect").disabled = !!off || !s || s.linked || s.connecting;
    $("disconnect").disabled = !linked;
    setText("why-link", off || (s && s.connecting ? "a connect is under way" : ""));
    const parkWhy = notLinked || (s.parking ? "the mount is parking" : "");
    enable(["park"], parkWhy || (s.parked ? "already parked" : ""), null);
    enable(["unpark"], notLinked || (!s.parked && !s.parking ? "not parked" : ""), null);
    setText("why-park", parkWhy || (s && s.parked ? "parked: Unpark to move the mount" : ""));
    const moveWhy = notLinked || (s.parked || s.parking ? "unpark first" : "");
    enable([...document.querySelectorAll(".trackbtn")].map((b) => b.id), moveWhy, "why-tracking");
    enable(["goto", "sync"], moveWhy, "why-goto");
    enable([...document.querySelectorAll(".jogbtn")].map((b) => b.id), moveWhy, "why-jog");
    $("sync").disabled = !!moveWhy || $("kind-body").checked;
    $("save").disabled = !!off;
    // The stop is never held back: it is sent whatever the page believes.
    $("abort").disabled = false;
  }

  function showQuiet() {
    const age = Math.round((performance.now() - lastOkAt) / 1000);
    const l = $("liveness");
    l.hidden = false;
    l.textContent = "the server is not answering" + (lastOkAt ? " (last answer " + age + " s ago)" : "") +
      ": the values shown are stale; the page picks up again by itself when it answers.";
    $("readout").classList.add("stale");
    $("compact").classList.add("stale");
    const n = $("s-age");
    n.hidden = false;
    n.textContent = lastOkAt ? "stale: read " + age + " s ago" : "stale: never read";
  }

  function setQuiet(on) {
    if (on === quiet) { if (on) showQuiet(); return; }
    quiet = on;
    if (on) {
      if (jogging) releaseJog();
      showQuiet();
    } else {
      $("liveness").hidden = true;
      $("liveness").textContent = "";
      $("readout").classList.remove("stale");
      $("compact").classList.remove("stale");
      $("s-age").hidden = true;
      if (/not answering/.test($("message").textContent)) say("the server answers again", false);
    }
    controls();
  }

  async function poll() {
    if (polling || document.hidden) return;
    polling = true;
    try {
      const s = await getJson("/setup/api/state");
      const wasQuiet = quiet || !token;
      state = s;
      lastOkAt = performance.now();
      if (wasQuiet) {
        // Back after a silence, perhaps a restart: a token it knows, and the setup as it is now.
        try { await newToken(); loadSetup(); } catch (e) { /* the next poll tries again */ }
      }
      render(s);
      setQuiet(false);
      controls();
    } catch (e) {
      setQuiet(true);
    } finally {
      polling = false;
    }
  }

  let pollTimer = null;
  function startPolling() {
    if (pollTimer) return;
    lastOkAt = lastOkAt && performance.now();  // the hidden time is not the server's silence
    poll();
    pollTimer = setInterval(poll, POLL_MS);
  }
  function stopPolling() {
    clearInterval(pollTimer);
    pollTimer = null;
  }
  // The silence is judged on its own clock, so a request that hangs is seen before it times out.
  setInterval(() => {
    if (document.hidden) return;
    if (performance.now() - lastOkAt > QUIET_MS) setQuiet(true);
  }, 250);
  document.addEventListener("visibilitychange", () => { if (document.hidden) stopPolling(); else startPolling(); });

  // --- The jog pad: moves only while a button is held -----------------------------------------
  let jogging = null;     // the held button
  let keepAlive = null;   // its timer

  function startJog(button) {
    if (jogging || button.disabled) return;
    jogging = button;
    button.classList.add("held");
    say("jogging " + button.dataset.direction, false, $("f-jog"));
    post("jog", { direction: button.dataset.direction, rate: $("jog-rate").value }, DEADLINE_MS).then((r) => {
      if (!r.ok) { say(withAdvice(r.message), true, $("f-jog")); stopJog(true); }
    });
    // The server ends a jog whose keep-alive is a second late: four a second leaves room.
    keepAlive = setInterval(() => {
      post("jog-alive", {}, DEADLINE_MS).then((r) => { if (!r.ok) stopJog(true); });
    }, 250);
  }

  // The pad lets go of its button: true when a jog was held.
  function releaseJog() {
    if (!jogging) return false;
    jogging.classList.remove("held");
    jogging = null;
    clearInterval(keepAlive);
    keepAlive = null;
    return true;
  }

  function stopJog(keepWords) {
    if (!releaseJog()) return;
    post("jog-stop", {}, DEADLINE_MS).then((r) => {
      if (keepWords) return;
      if (r.ok) say("jog ended", false, $("f-jog"));
      else say(withAdvice(r.message), true, $("f-jog"));
    });
  }

  // A page going away cannot wait for an answer: the beacon goes out anyway.
  function stopJogLeaving() {
    if (releaseJog()) navigator.sendBeacon("/setup/api/jog-stop", new URLSearchParams({ token: token }));
  }

  for (const b of document.querySelectorAll(".jogbtn")) {
    b.addEventListener("pointerdown", (e) => { e.preventDefault(); b.setPointerCapture(e.pointerId); startJog(b); });
    b.addEventListener("pointerup", () => stopJog());
    b.addEventListener("pointercancel", () => stopJog());
    b.addEventListener("lostpointercapture", () => stopJog());
    b.addEventListener("keydown", (e) => { if ((e.key === " " || e.key === "Enter") && !e.repeat) { e.preventDefault(); startJog(b); } });
    b.addEventListener("keyup", (e) => { if (e.key === " " || e.key === "Enter") stopJog(); });
    b.addEventListener("blur", () => stopJog());
    b.addEventListener("contextmenu", (e) => e.preventDefault());
  }
  window.addEventListener("blur", () => stopJog());
  document.addEventListener("visibilitychange", () => { if (document.hidden) stopJogLeaving(); });
  window.addEventListener("pagehide", stopJogLeaving);

  // --- Buttons ------------------------------------------------------------------------------
  $("abort").addEventListener("click", () => {
    stopJog(true);
    for (const el of [...running.keys()]) { running.delete(el); show(el, ""); }
    act("abort", {}, null, "stopping\u2026");
  });
  $("connect").addEventListener("click", () => act("connect", {}, $("f-link"), "connecting\u2026", () => {
    say("connecting to " + ((state && state.port) || "the mount") + "\u2026", false, $("f-link"));
    follow($("f-link"), (s) => !s.connecting && (s.linked || !!s.problem),
           (s) => s.linked ? { text: "connected" } : { text: withAdvice("the connect failed: " + s.problem + ". Check the serial port and the mount's power, then Connect again"), bad: true });
  }));

  function disconnect() {
    $("confirm-disconnect").hidden = true;
    act("disconnect", {}, $("f-link"), "disconnecting\u2026");
  }
  $("disconnect").addEventListener("click", () => {
    const ago = state ? state.otherClientsAgo : -1;
    if (ago >= 0 && ago < 60) {
      setText("confirm-text", "Another program used this mount through the Alpaca API " + Math.round(ago) +
        " s ago. Disconnecting closes the mount's link for it too.");
      $("confirm-disconnect").hidden = false;
      $("disconnect-cancel").focus();
      return;
    }
    disconnect();
  });
  $("disconnect-confirm").addEventListener("click", disconnect);
  $("disconnect-cancel").addEventListener("click", () => {
    $("confirm-disconnect").hidden = true;
    say("still connected", false, $("f-link"));
    $("disconnect").focus();
  });

  $("park").addEventListener("click", () => act("park", {}, $("f-park"), "parking\u2026", () =>
    follow($("f-park"), (s) => s.parked || (!s.parking && s.motion !== "park"),
           (s) => s.parked ? { text: "parked" } : { text: "the park did not end parked: Park again, or Unpark", bad: true })));
  $("unpark").addEventListener("click", () => act("unpark", {}, $("f-park"), "unparking\u2026"));
  for (const b of document.querySelectorAll(".trackbtn"))
    b.addEventListener("click", () => act("tracking", { mode: b.dataset.mode }, $("f-tracking"), "setting tracking " + b.dataset.mode + "\u2026"));

  // Coordinates or a body: one at a time, the other's fields out of the way.
  function chooseKind() {
    const body = $("kind-body").checked;
    for (const id of ["goto-ra", "goto-dec", "goto-frame"]) $(id).disabled = body;
    $("goto-body").disabled = !body;
    controls();
  }
  $("kind-coordinates").addEventListener("change", chooseKind);
  $("kind-body").addEventListener("change", chooseKind);

  $("goto-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const body = $("kind-body").checked;
    const fields = body ? { kind: "body", body: $("goto-body").value }
                        : { kind: "coordinates", ra: $("goto-ra").value, dec: $("goto-dec").value, frame: $("goto-frame").value };
    act("goto", fields, $("f-goto"), "sending the goto\u2026", (r) =>
      follow($("f-goto"), (s) => !s.slewing && s.motion !== "goto",
             (s) => s.positionKnown ? { text: "goto ended at " + hms(s.raJ2000, 0) + " " + dms(s.decJ2000) }
                                    : { text: withAdvice("the goto ended, position unknown"), bad: true }));
  });
  $("sync").addEventListener("click", () => act("sync", { ra: $("goto-ra").value, dec: $("goto-dec").value, frame: $("goto-frame").value },
                                                  $("f-goto"), "syncing\u2026"));

  // --- Setup --------------------------------------------------------------------------------
  function fillSelect(select, names, chosen) {
    select.replaceChildren();
    names.forEach((name, i) => {
      const o = document.createElement("option");
      o.value = String(i);
      o.textContent = name;
      if (i === chosen) o.selected = true;
      select.appendChild(o);
    });
  }
  function number(v) { return String(Math.round(v * 1e6) / 1e6); }

  let ranges = {};
  async function loadSetup() {
    const s = await getJson("/setup/api/setup");
    $("port").value = s.port;
    const list = $("port-list");
    list.replaceChildren();
    const first = document.createElement("option");
    first.value = "";
    first.textContent = s.ports.length ? "choose\u2026" : "none found";
    list.appendChild(first);
    for (const p of s.ports) {
      const o = document.createElement("option");
      o.value = p;
      o.textContent = p;
      list.appendChild(o);
    }
    $("latitude").value = s.latitudeText;
    $("longitude").value = s.longitudeText;
    $("elevation").value = number(s.elevation);
    fillSelect($("guide-rate"), s.guideRates, s.guideRate);
    $("meridian").value = number(s.meridianHours);
    $("horizon").value = number(s.horizonDeg);
    $("pressure").value = number(s.pressure);
    $("temperature").value = number(s.temperature);
    const rate = $("jog-rate").value;
    fillSelect($("jog-rate"), s.moveRates, rate === "" ? Math.min(8, s.moveRates.length - 1) : Number(rate));
    ranges = s.ranges || {};
    for (const [field, r] of Object.entries(ranges)) {
      const el = $("range-" + field);
      if (el) el.textContent = "from " + r.lo + " to " + r.hi + r.unit;
    }
    setText("r-listen", s.listen);
    setText("r-http", String(s.httpPort));
    setText("r-discovery", s.discoveryPort ? String(s.discoveryPort) : "off");
    setText("r-auth", s.authentication ? "required" : "none");
  }

  $("port-list").addEventListener("change", () => { if ($("port-list").value) $("port").value = $("port-list").value; });

  $("setup-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const fields = {};
    for (const el of $("setup-form").elements) if (el.name) fields[el.name] = el.value;
    for (const el of document.querySelectorAll("#setup-form .result")) show(el, "");
    const out = $("setup-result");
    out.replaceChildren();
    say("saving\u2026", false);
    const r = await post("setup", fields);
    // One result per field, beside it; what belongs to no one field goes in the list.
    const lines = r.fields || (r.lines || [r.message]).map((t) => ({ field: "", ok: r.ok, text: t }));
    for (const l of lines) {
      const beside = $("res-" + l.field);
      if (beside) {
        show(beside, l.text, !l.ok);
        continue;
      }
      const li = document.createElement("li");
      li.textContent = l.text;
      li.className = l.ok ? "ok" : "bad";
      out.appendChild(li);
    }
    if (r.ok) {
      say("settings saved", false);
      loadSetup();
    } else {
      // What was typed stays, to be mended and saved again.
      say(r.unreachable ? withAdvice(r.message) : "not saved: mend the fields marked and save again", true);
    }
  });

  // --- Theme --------------------------------------------------------------------------------
  function applyTheme(t) {
    document.documentElement.dataset.theme = t;
    $("theme").textContent = t === "night" ? "Day theme" : "Night theme";
  }
  let theme = "night";
  try { theme = localStorage.getItem("mirelund-theme") || "night"; } catch (e) { /* private mode */ }
  const asked = new URLSearchParams(location.search).get("theme");
  if (asked === "day" || asked === "night") theme = asked;
  applyTheme(theme);
  $("theme").addEventListener("click", () => {
    theme = theme === "night" ? "day" : "night";
    applyTheme(theme);
    try { localStorage.setItem("mirelund-theme", theme); } catch (e) { /* private mode */ }
  });

  // The bar's height, for the scroll padding that keeps a focused field clear of it.
  const bar = $("bar");
  const setBar = () => document.documentElement.style.setProperty("--bar-h", bar.offsetHeight + "px");
  new ResizeObserver(setBar).observe(bar);
  setBar();

  chooseKind();
  controls();
  newToken().then(loadSetup).catch(() => setQuiet(true));
  startPolling();
})();
