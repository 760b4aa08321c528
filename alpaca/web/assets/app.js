// The setup and control page. Every value from the server goes into the page as text, never as
// markup; every change is a POST carrying the token the server put in the page.
"use strict";

(function () {
  const token = document.querySelector('meta[name="mirelund-token"]').content;
  const $ = (id) => document.getElementById(id);

  function say(text, bad) {
    const m = $("message");
    m.textContent = text || "";
    m.className = bad ? "bad" : "";
  }

  async function post(action, fields) {
    const body = new URLSearchParams(fields || {});
    body.set("token", token);
    try {
      const res = await fetch("/setup/api/" + action, {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded", "X-Mirelund-Token": token },
        body: body,
        credentials: "same-origin",
        cache: "no-store",
      });
      const type = res.headers.get("Content-Type") || "";
      if (!type.startsWith("application/json")) return { ok: false, message: await res.text() };
      return await res.json();
    } catch (e) {
      return { ok: false, message: "the server did not answer (" + e.message + ")" };
    }
  }

  async function act(action, fields) {
    const r = await post(action, fields);
    say(r.message, !r.ok);
    refresh();
    return r;
  }

  // --- The mount's state, about once a second -------------------------------------------------
  function hms(hours) {
    let s = Math.round(((hours % 24) + 24) % 24 * 36000) / 10;
    const h = Math.floor(s / 3600); s -= h * 3600;
    const m = Math.floor(s / 60); s -= m * 60;
    return String(h).padStart(2, "0") + ":" + String(m).padStart(2, "0") + ":" + s.toFixed(1).padStart(4, "0");
  }
  function dms(deg) {
    const sign = deg < 0 ? "-" : "+";
    let s = Math.round(Math.abs(deg) * 3600);
    const d = Math.floor(s / 3600); s -= d * 3600;
    const m = Math.floor(s / 60); s -= m * 60;
    return sign + String(d).padStart(2, "0") + ":" + String(m).padStart(2, "0") + ":" + String(s).padStart(2, "0");
  }
  function setText(id, text) { $(id).textContent = text; }

  let refreshing = false;
  async function refresh() {
    if (refreshing) return;
    refreshing = true;
    try {
      const res = await fetch("/setup/api/state", { cache: "no-store", credentials: "same-origin" });
      const s = await res.json();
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
      setText("s-pier", known ? s.pierSide : "\u2013");
      setText("s-tracking", s.linked ? s.tracking : "\u2013");
      // The choice shows what the mount was last told, unless the user is choosing.
      const track = $("tracking");
      if (s.linked && document.activeElement !== track && [...track.options].some((o) => o.value === s.tracking))
        track.value = s.tracking;
      setText("s-parked", s.parked ? "yes" : "no");
      setText("s-slewing", s.slewing ? "yes (" + s.motion + ")" : "no");
      $("connect").disabled = s.linked || s.connecting;
      $("disconnect").disabled = !s.linked;
      online = true;
    } catch (e) {
      setText("s-link", "the server does not answer");
      online = false;
      if (jogging) stopJog();
    } finally {
      refreshing = false;
    }
  }

  // --- The jog pad: moves only while a button is held -----------------------------------------
  let jogging = null;     // the held button
  let keepAlive = null;   // its timer
  let online = true;

  function startJog(button) {
    if (jogging) return;
    jogging = button;
    button.classList.add("held");
    post("jog", { direction: button.dataset.direction, rate: $("jog-rate").value }).then((r) => {
      if (!r.ok) { say(r.message, true); stopJog(); }
    });
    // The server ends a jog whose keep-alive is a second late: four a second leaves room.
    keepAlive = setInterval(() => {
      post("jog-alive").then((r) => { if (!r.ok) stopJog(); });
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

  function stopJog() {
    if (releaseJog()) post("jog-stop");
  }

  // A page going away cannot wait for an answer: the beacon goes out anyway.
  function stopJogLeaving() {
    if (releaseJog()) navigator.sendBeacon("/setup/api/jog-stop", new URLSearchParams({ token: token }));
  }

  for (const b of document.querySelectorAll(".jogbtn")) {
    b.addEventListener("pointerdown", (e) => { e.preventDefault(); b.setPointerCapture(e.pointerId); startJog(b); });
    b.addEventListener("pointerup", stopJog);
    b.addEventListener("pointercancel", stopJog);
    b.addEventListener("lostpointercapture", stopJog);
    b.addEventListener("keydown", (e) => { if ((e.key === " " || e.key === "Enter") && !e.repeat) { e.preventDefault(); startJog(b); } });
    b.addEventListener("keyup", (e) => { if (e.key === " " || e.key === "Enter") stopJog(); });
    b.addEventListener("blur", stopJog);
    b.addEventListener("contextmenu", (e) => e.preventDefault());
  }
  window.addEventListener("blur", stopJog);
  document.addEventListener("visibilitychange", () => { if (document.hidden) stopJogLeaving(); });
  window.addEventListener("pagehide", stopJogLeaving);

  // --- Buttons ------------------------------------------------------------------------------
  $("abort").addEventListener("click", () => { stopJog(); act("abort"); });
  $("connect").addEventListener("click", () => act("connect"));
  $("disconnect").addEventListener("click", () => act("disconnect"));
  $("park").addEventListener("click", () => act("park"));
  $("unpark").addEventListener("click", () => act("unpark"));
  $("track").addEventListener("click", () => act("tracking", { mode: $("tracking").value }));
  $("goto-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const body = $("goto-body").value;
    if (body) act("goto", { body: body });
    else act("goto", { ra: $("goto-ra").value, dec: $("goto-dec").value, frame: $("goto-frame").value });
  });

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

  async function loadSetup() {
    const res = await fetch("/setup/api/setup", { cache: "no-store", credentials: "same-origin" });
    const s = await res.json();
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
    $("latitude").value = s.latitude;
    $("longitude").value = s.longitude;
    $("elevation").value = s.elevation;
    fillSelect($("guide-rate"), s.guideRates, s.guideRate);
    $("meridian").value = s.meridianHours;
    $("horizon").value = s.horizonDeg;
    $("pressure").value = s.pressure;
    $("temperature").value = s.temperature;
    const rate = $("jog-rate").value;
    fillSelect($("jog-rate"), s.moveRates, rate === "" ? Math.min(8, s.moveRates.length - 1) : Number(rate));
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
    const r = await post("setup", fields);
    const out = $("setup-result");
    out.replaceChildren();
    for (const line of r.lines || [r.message]) {
      const li = document.createElement("li");
      li.textContent = line;
      out.appendChild(li);
    }
    out.className = r.ok ? "" : "bad";
    say(r.ok ? "settings saved" : "not every setting was saved", !r.ok);
    loadSetup();
  });

  // --- Theme --------------------------------------------------------------------------------
  function applyTheme(t) {
    document.documentElement.dataset.theme = t;
    $("theme").textContent = t === "night" ? "Day theme" : "Night theme";
  }
  let theme = "night";
  try { theme = localStorage.getItem("mirelund-theme") || "night"; } catch (e) { /* private mode */ }
  applyTheme(theme);
  $("theme").addEventListener("click", () => {
    theme = theme === "night" ? "day" : "night";
    applyTheme(theme);
    try { localStorage.setItem("mirelund-theme", theme); } catch (e) { /* private mode */ }
  });

  loadSetup();
  refresh();
  setInterval(refresh, 1000);
})();
