// tbsm explore: the page's controls, requests and drawings.
//
// Every control changes `state`; the page writes the state into the URL's
// fragment and asks the server for the views: the heatmaps while a slider
// is dragged (at most one request per frame), the heatmaps and the panel on
// release (a slider's "change", a text box's Enter or blur, a choice).
// Each request carries a number; the server cancels an older request of
// this page when a newer one arrives, and the page draws only the answer
// to its newest request, so the pictures always show the latest settings.
//
// Access: the server exchanged the URL's token for a cookie when it sent
// this page; the page takes the token out of the address bar, so that a
// copied URL carries the view (the fragment) and not the access.
"use strict";
(function () {
  const CONTROLS = JSON.parse(document.getElementById("controls-data").textContent);
  if (location.search) history.replaceState(null, "", location.pathname + location.hash);
  const SESSION = Array.from(crypto.getRandomValues(new Uint8Array(16)),
                             (b) => b.toString(16).padStart(2, "0")).join("");
  const FIELDS = CONTROLS.groups.flatMap((g) => g.fields);
  const SETTINGS = ["n", "engine", "search", "tol", "p_min"];
  const ALONG = ["field", "start", "stop", "num", "budget"];
  const REGIMES = ["field_x", "start_x", "stop_x", "field_y", "start_y", "stop_y", "budget"];
  const SLIDER_STEPS = 1000;
  // matplotlib's viridis at 17 evenly spaced points, as `tbsm grid` draws the grid.
  const VIRIDIS = ["#440154", "#48186a", "#472d7b", "#424086", "#3b528b", "#33638d", "#2c728e",
                   "#26828e", "#21918c", "#1fa088", "#28ae80", "#3fbc73", "#5ec962", "#84d44b",
                   "#addc30", "#d8e219", "#fde725"].map((h) => [1, 3, 5].map((k) => parseInt(h.substr(k, 2), 16)));
  const BLUE = "#1f77b4", ORANGE = "#ff7f0e", RED = "#d62728";
  // Line dashes of a branch segment by its stability (true, false, null), as plot_along draws them.
  const DASHES = { true: [], false: [6, 4], null: [1.5, 3] };

  const state = startState();
  // For tests and the curious: the state, the last answers drawn, every answer received.
  const explorer = window.tbsmExplore = { state, last: { grid: null, along: null, regimes: null }, log: [],
                                           pending: 0, pendingRegimes: 0, zoom: null, progress: [] };
  const latest = { grid: 0, along: 0, regimes: 0 };
  let seqCounter = 0;

  // ------------------------------------------------------------------ state and URL
  function startState() {
    const s = { params: {}, along: { ...CONTROLS.along },
                regimes: Object.fromEntries(REGIMES.map((k) => [k, CONTROLS.regimes[k]])) };
    for (const name of FIELDS) s.params[name] = CONTROLS.fields[name].value;
    Object.assign(s, CONTROLS.settings);
    return s;
  }

  function encodeHash() {
    const q = new URLSearchParams();
    for (const k of SETTINGS) q.set(k, String(state[k]));
    for (const name of FIELDS) q.set(name, String(state.params[name]));
    for (const k of ALONG) q.set("along_" + k, String(state.along[k]));
    for (const k of REGIMES) q.set("regimes_" + k, String(state.regimes[k]));
    return "#" + q.toString();
  }

  // Applies a URL fragment; returns the keys it could not use.
  function applyHash(hash) {
    const ignored = [];
    const q = new URLSearchParams(hash.replace(/^#/, ""));
    for (const [key, text] of q) {
      const number = Number(text);
      const ok = text.trim() !== "" && Number.isFinite(number);
      if (FIELDS.includes(key) && ok) state.params[key] = number;
      else if (key === "n" && ok && Number.isInteger(number)) state.n = number;
      else if (key === "tol" && ok && number > 0) state.tol = number;
      else if (key === "p_min" && ok && number >= CONTROLS.limits.p_min[0] &&
               number <= CONTROLS.limits.p_min[1]) state.p_min = number;
      else if (key === "engine" && CONTROLS.engines.includes(text)) state.engine = text;
      else if (key === "search" && CONTROLS.searches.includes(text)) state.search = text;
      else if (key === "along_field" && FIELDS.includes(text)) state.along.field = text;
      else if (["along_start", "along_stop"].includes(key) && ok) state.along[key.slice(6)] = number;
      else if (key === "along_num" && ok && Number.isInteger(number)) state.along.num = number;
      else if (key === "along_budget" && ok && number > 0) state.along.budget = number;
      else if (["regimes_field_x", "regimes_field_y"].includes(key) && FIELDS.includes(text)) state.regimes[key.slice(8)] = text;
      else if (["start_x", "stop_x", "start_y", "stop_y", "budget"].includes(key.slice(8)) &&
               key.startsWith("regimes_") && ok) state.regimes[key.slice(8)] = number;
      else ignored.push(key);
    }
    return ignored;
  }

  function saveHash() { history.replaceState(null, "", encodeHash()); }

  // ------------------------------------------------------------------ numbers
  function fmt(x, digits = 6) {
    if (x === null || x === undefined || !Number.isFinite(x)) return x === null ? "NaN" : String(x);
    return String(Number(x.toPrecision(digits)));
  }

  function parseNumber(text) {
    const t = String(text).trim();
    if (t === "") return NaN;
    return Number(t);
  }

  function decode(b64) {
    const bytes = atob(b64);
    const raw = new Uint8Array(bytes.length);
    for (let i = 0; i < bytes.length; i++) raw[i] = bytes.charCodeAt(i);
    return new Float64Array(raw.buffer);
  }

  // ------------------------------------------------------------------ controls
  function el(tag, attrs = {}, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) {
      if (k === "text") e.textContent = v;
      else e.setAttribute(k, v);
    }
    for (const c of children) e.append(c);
    return e;
  }

  // A slider's position (0 .. SLIDER_STEPS) and value, linear or logarithmic.
  function sliderValue(spec, pos) {
    const t = pos / SLIDER_STEPS;
    if (spec.log) return Number((spec.lo * Math.pow(spec.hi / spec.lo, t)).toPrecision(3));
    const step = (spec.hi - spec.lo) / SLIDER_STEPS;
    const digits = Math.max(0, -Math.floor(Math.log10(step)));
    return Number((spec.lo + t * (spec.hi - spec.lo)).toFixed(Math.min(digits, 12)));
  }

  function sliderPos(spec, value) {
    let t;
    if (spec.log) t = value > 0 ? Math.log(value / spec.lo) / Math.log(spec.hi / spec.lo) : 0;
    else t = (value - spec.lo) / (spec.hi - spec.lo);
    if (!Number.isFinite(t)) t = 0;
    return Math.round(Math.min(1, Math.max(0, t)) * SLIDER_STEPS);
  }

  function errorBox(name) {
    return el("div", { id: "err-" + name, class: "err", hidden: "" });
  }

  function fieldRow(name) {
    const spec = CONTROLS.fields[name];
    const tip = spec.doc;
    const slide = el("input", { type: "range", id: "slide-" + name, min: 0, max: SLIDER_STEPS,
                                step: 1, title: tip, "aria-label": name });
    const box = el("input", { type: "text", id: "num-" + name, inputmode: "decimal", title: tip,
                              spellcheck: "false", "aria-label": name + " value" });
    // Dragging updates the heatmaps live; the release also asks for the panel.
    slide.addEventListener("input", () => {
      const v = sliderValue(spec, +slide.value);
      box.value = String(v);
      state.params[name] = v;
      live(name);
    });
    slide.addEventListener("change", () => setField(name, sliderValue(spec, +slide.value)));
    box.addEventListener("change", () => {
      const v = parseNumber(box.value);
      if (!Number.isFinite(v)) {
        box.classList.add("invalid");
        showError(name, `${name}: "${box.value}" is not a finite number; the views keep ${fmt(state.params[name], 17)}`);
        return;
      }
      setField(name, v);
    });
    const label = el("label", { for: box.id, title: tip, text: name });
    return el("div", { class: "row", id: "row-" + name }, label, slide, box, errorBox(name));
  }

  function settingRows() {
    const rows = [];
    const n = el("input", { type: "text", id: "num-n", inputmode: "numeric",
                            title: `grid values per axis, 2 to ${CONTROLS.limits.max_n}` });
    n.addEventListener("change", () => {
      const v = parseNumber(n.value);
      if (!Number.isInteger(v) || v < 2 || v > CONTROLS.limits.max_n) {
        n.classList.add("invalid");
        showError("n", `n must be an integer from 2 to ${CONTROLS.limits.max_n}`);
        return;
      }
      setSetting("n", v);
    });
    rows.push(el("div", { class: "row", id: "row-n" }, el("label", { for: "num-n", text: "n", title: n.title }),
                 el("span"), n, errorBox("n")));
    for (const [key, choices, tip] of [["engine", CONTROLS.engines, "integration engine of the work areas"],
                                       ["search", CONTROLS.searches, "period-2 threshold search of the work areas"]]) {
      const sel = el("select", { id: "num-" + key, title: tip });
      for (const c of choices) sel.append(el("option", { value: c, text: c }));
      sel.addEventListener("change", () => setSetting(key, sel.value));
      rows.push(el("div", { class: "row", id: "row-" + key },
                   el("label", { for: sel.id, text: key, title: tip }), sel, el("span"), errorBox(key)));
    }
    const tol = el("input", { type: "text", id: "num-tol", inputmode: "decimal",
                              title: "epsabs and epsrel of every integral and root search" });
    tol.addEventListener("change", () => {
      const v = parseNumber(tol.value);
      if (!(Number.isFinite(v) && v > 0)) {
        tol.classList.add("invalid");
        showError("tol", "tol must be a positive number");
        return;
      }
      setSetting("tol", v);
    });
    rows.push(el("div", { class: "row", id: "row-tol" }, el("label", { for: "num-tol", text: "tol", title: tol.title }),
                 el("span"), tol, errorBox("tol")));
    // The game's range [p_min, 1]: the equilibria's, not the grid's (which keeps [0.01, 1]).
    const [pLow, pHigh] = CONTROLS.limits.p_min;
    const pMin = el("input", { type: "text", id: "num-p_min", inputmode: "decimal",
                               title: `lower end of the game's range [p_min, 1] of the equilibria, ${pLow} to ${pHigh}; ` +
                                      "the heatmaps keep [0.01, 1]" });
    pMin.addEventListener("change", () => {
      const v = parseNumber(pMin.value);
      if (!(Number.isFinite(v) && v >= pLow && v <= pHigh)) {
        pMin.classList.add("invalid");
        showError("p_min", `p_min must be from ${pLow} to ${pHigh}`);
        return;
      }
      setSetting("p_min", v);
    });
    rows.push(el("div", { class: "row", id: "row-p_min" }, el("label", { for: "num-p_min", text: "p_min", title: pMin.title }),
                 el("span"), pMin, errorBox("p_min")));
    const research = el("button", { id: "preset-research", text: "research setting",
                                    title: "closed form, fast search, tolerance 1e-12 (tbsm.ANALYSIS)" });
    const defaults = el("button", { id: "preset-defaults", text: "library defaults",
                                    title: "quadrature, Brent, tolerance 1e-5: earlier results bit for bit" });
    research.addEventListener("click", () => setPreset(CONTROLS.settings));
    defaults.addEventListener("click", () => setPreset(CONTROLS.library_defaults));
    rows.push(el("div", { class: "presets" }, research, defaults));
    return rows;
  }

  function buildControls() {
    const aside = document.getElementById("controls");
    const settings = el("details", { open: "" }, el("summary", { text: "Grid and work area" }), ...settingRows());
    aside.append(settings);
    for (const group of CONTROLS.groups) {
      aside.append(el("details", { open: "" }, el("summary", { text: group.title }),
                      ...group.fields.map(fieldRow)));
    }
    const along = document.getElementById("along-controls");
    const sel = el("select", { id: "along-field", title: "the field the panel varies" });
    for (const name of FIELDS) sel.append(el("option", { value: name, text: name, title: CONTROLS.fields[name].doc }));
    sel.addEventListener("change", () => {
      const spec = CONTROLS.fields[sel.value];
      Object.assign(state.along, { field: sel.value, start: spec.along_lo, stop: spec.along_hi });
      changedAlong("field");
    });
    along.append(el("label", { text: "field " }, sel));
    const [bmin, bmax] = CONTROLS.limits.budget;
    for (const [key, tip] of [["start", "first value"], ["stop", "last value"],
                              ["num", `number of values, 2 to ${CONTROLS.limits.max_along_num}`],
                              ["budget", `seconds the panel may take, ${bmin} to ${bmax}; then it shows what it computed`]]) {
      const box = el("input", { type: "text", id: "along-" + key, title: tip, inputmode: "decimal" });
      box.addEventListener("change", () => {
        const v = parseNumber(box.value);
        const ok = key === "num" ? Number.isInteger(v) && v >= 2 && v <= CONTROLS.limits.max_along_num
                 : key === "budget" ? v >= bmin && v <= bmax : Number.isFinite(v);
        if (!ok) {
          box.classList.add("invalid");
          showAlongError(`${key}: "${box.value}" is not ${key === "num" ? "an integer from 2 to " + CONTROLS.limits.max_along_num : key === "budget" ? `a number of seconds from ${bmin} to ${bmax}` : "a finite number"}`);
          return;
        }
        state.along[key] = v;
        changedAlong(key);
      });
      along.append(el("label", { text: (key === "budget" ? "budget (s)" : key) + " " }, box));
    }
    const stopButton = el("button", { id: "along-cancel", text: "stop", disabled: "",
                                      title: "stop the panel: it shows what it computed" });
    stopButton.addEventListener("click", stopAlong);
    along.append(stopButton, el("progress", { id: "along-progress", max: 1, value: 0, hidden: "" }),
                 el("span", { id: "along-status", class: "note" }));
    buildRegimesControls();
  }

  // The diagram's controls: two fields (their ranges from the schema's
  // domains, as the panel's), the budget, draw and stop.  The diagram is
  // drawn when asked: it costs many certified searches.
  function buildRegimesControls() {
    const box = document.getElementById("regimes-controls");
    const [bmin, bmax] = CONTROLS.limits.budget;
    for (const axis of ["x", "y"]) {
      const sel = el("select", { id: "regimes-field_" + axis, title: `the field on the ${axis} axis` });
      for (const name of FIELDS) sel.append(el("option", { value: name, text: name, title: CONTROLS.fields[name].doc }));
      sel.addEventListener("change", () => {
        const spec = CONTROLS.fields[sel.value];
        Object.assign(state.regimes, { ["field_" + axis]: sel.value, ["start_" + axis]: spec.along_lo,
                                       ["stop_" + axis]: spec.along_hi });
        showState();
        staleRegimes();
      });
      box.append(el("label", { text: `${axis} ` }, sel));
      for (const key of ["start_" + axis, "stop_" + axis]) {
        const input = el("input", { type: "text", id: "regimes-" + key, inputmode: "decimal",
                                    title: `${key.startsWith("start") ? "first" : "last"} value of the ${axis} axis` });
        input.addEventListener("change", () => regimesNumber(input, key, (v) => Number.isFinite(v), "a finite number"));
        box.append(el("label", { text: key.replace("_" + axis, "") + " " }, input));
      }
    }
    const budget = el("input", { type: "text", id: "regimes-budget", inputmode: "decimal",
                                 title: `seconds the diagram may take, ${bmin} to ${bmax}; then it stops and draws nothing` });
    budget.addEventListener("change", () => regimesNumber(budget, "budget", (v) => v >= bmin && v <= bmax,
                                                          `a number of seconds from ${bmin} to ${bmax}`));
    box.append(el("label", { text: "budget (s) " }, budget));
    const draw = el("button", { id: "regimes-draw", text: "draw", title: "compute the diagram (tbsm.regimes) for these fields and the record's other values" });
    draw.addEventListener("click", () => refreshRegimes("draw"));
    const stop = el("button", { id: "regimes-cancel", text: "stop", disabled: "", title: "stop the diagram" });
    stop.addEventListener("click", async () => {
      stop.disabled = true;
      await post("api/cancel", { session: SESSION, kind: "regimes" });
    });
    box.append(draw, stop, el("progress", { id: "regimes-progress", max: 1, value: 0, hidden: "" }),
               el("span", { id: "regimes-status", class: "note" }));
  }

  function regimesNumber(input, key, ok, what) {
    const v = parseNumber(input.value);
    if (!ok(v)) {
      input.classList.add("invalid");
      showRegimesError(`${key}: "${input.value}" is not ${what}`);
      return;
    }
    input.classList.remove("invalid");
    showRegimesError(null);
    state.regimes[key] = v;
    saveHash();
    staleRegimes();
  }

  // Puts the state into every control.
  function showState() {
    for (const name of FIELDS) {
      const v = state.params[name];
      document.getElementById("num-" + name).value = String(v);
      document.getElementById("slide-" + name).value = sliderPos(CONTROLS.fields[name], v);
    }
    for (const k of SETTINGS) document.getElementById("num-" + k).value = String(state[k]);
    document.getElementById("along-field").value = state.along.field;
    for (const k of ["start", "stop", "num", "budget"]) document.getElementById("along-" + k).value = String(state.along[k]);
    for (const k of REGIMES) document.getElementById("regimes-" + k).value = String(state.regimes[k]);
    for (const e of document.querySelectorAll(".invalid")) e.classList.remove("invalid");
  }

  function setField(name, value) {
    state.params[name] = value;
    showState();
    changed(name);
  }

  function setSetting(key, value) {
    state[key] = value;
    showState();
    changed(key);
  }

  function setPreset(preset) {
    Object.assign(state, { engine: preset.engine, search: preset.search, tol: preset.tol });
    showState();
    changed("engine");
  }

  function changed(control) {
    saveHash();
    clearErrors();
    refreshGrid(control);
    // The panel's equilibria are the continuous game's: n, the heatmaps'
    // resolution, does not change them.
    if (control !== "n") refreshAlong(control);
    // The diagram moves its marker for its own two fields; any other field
    // or setting makes it a diagram of other values, until drawn again.
    if (control === state.regimes.field_x || control === state.regimes.field_y) redrawRegimes();
    else if (control !== "n") staleRegimes();
  }

  // A drag's step: the heatmaps only, one request per frame at most (the
  // server cancels the one it supersedes).
  let liveFrame = null;
  function live(control) {
    if (liveFrame !== null) return;
    liveFrame = requestAnimationFrame(() => {
      liveFrame = null;
      saveHash();
      refreshGrid(control);
      if (control === state.along.field) redrawAlong();  // the marker of the current value
      if (control === state.regimes.field_x || control === state.regimes.field_y) redrawRegimes();
    });
  }

  function changedAlong(control) {
    saveHash();
    showState();
    showAlongError(null);
    refreshAlong(control);
  }

  // ------------------------------------------------------------------ errors
  function clearErrors() {
    for (const box of document.querySelectorAll("aside .err")) { box.hidden = true; box.textContent = ""; }
    document.getElementById("err-download").hidden = true;
  }

  // Shows `message` (and a report chain) next to `control`, or in the banner.
  function showError(control, message, chain, debug) {
    const box = control && document.getElementById("err-" + control);
    const target = box || document.getElementById("banner");
    target.textContent = message;
    if (chain && chain.length) target.append(chainBox(chain, debug));
    target.hidden = false;
    if (box) {
      const details = box.closest("details");
      if (details) details.open = true;
    }
  }

  function showAlongError(message, chain, debug) {
    const box = document.getElementById("err-along");
    if (!message) { box.hidden = true; box.textContent = ""; return; }
    box.textContent = message;
    if (chain && chain.length) box.append(chainBox(chain, debug));
    box.hidden = false;
  }

  // The report chain under its one-line summary, folded: a report that
  // repeats (the library retries) is shown once with its count.
  function foldChain(chain) {
    const counts = new Map();
    for (const line of chain) counts.set(line, (counts.get(line) || 0) + 1);
    return Array.from(counts, ([line, k]) => (k > 1 ? `${line}  (\u00d7${k})` : line));
  }

  // `debug`: the library's own debug lines printed while it failed, after the chain.
  function chainBox(chain, debug) {
    const folded = foldChain(chain);
    const text = folded.length === chain.length ? "the report chain, innermost first"
      : `the report chain, innermost first (${chain.length} reports; repeats folded)`;
    const lines = debug && debug.length ? [...folded, "", "the library's debug lines:", ...foldChain(debug)] : folded;
    return el("details", { class: "chain" }, el("summary", { text }),
              el("div", { class: "chain-lines", text: lines.join("\n") }));
  }

  function banner(message) {
    const b = document.getElementById("banner");
    b.hidden = !message;
    b.textContent = message || "";
  }

  // ------------------------------------------------------------------ requests
  function requestBody(control, extra = {}) {
    return { session: SESSION, seq: ++seqCounter, params: state.params, n: state.n, engine: state.engine,
             search: state.search, tol: state.tol, p_min: state.p_min, changed: control || null, ...extra };
  }

  async function post(path, body) {
    let response;
    try {
      response = await fetch(path, { method: "POST", body: JSON.stringify(body),
                                     headers: { "Content-Type": "application/json" } });
    } catch (e) {
      return { status: 0, data: { outcome: "unreachable", message: "the server does not answer (has it stopped?)" } };
    }
    let data;
    try { data = await response.json(); } catch (e) {
      data = { outcome: "error", message: `the server answered ${response.status} ${response.statusText}` };
    }
    return { status: response.status, data, response };
  }

  function setStatus(text, cls) {
    const s = document.getElementById("status");
    s.textContent = text;
    s.className = "status " + (cls || "");
  }

  // Where a failure is shown: the control that caused it, else a field
  // outside its range, else the banner.
  function failurePlace(data) {
    if (data.outside && data.outside.length) return data.outside[0].field;
    if (data.changed) return data.changed;
    return null;
  }

  async function refreshGrid(control) {
    const body = requestBody(control);
    latest.grid = body.seq;
    explorer.pending++;
    setStatus("computing", "busy");
    const { status, data } = await post("api/grid", body);
    explorer.pending--;
    explorer.log.push({ kind: "grid", seq: body.seq, outcome: data.outcome, status,
                        cells_done: data.cells_done, cells_total: data.cells_total });
    if (body.seq !== latest.grid) return; // a newer request owns the picture
    try {
      handleGrid(body, status, data);
    } catch (e) {
      banner("The page could not draw this answer: " + e);
      setStatus("failed", "failed");
    }
  }

  function handleGrid(body, status, data) {
    const views = document.getElementById("grid-views");
    if (data.outcome === "ok") {
      drawGrid(body, data);
      views.classList.remove("stale");
      banner(null);
      const lib = data.compute_seconds ? `, library ${(1e3 * data.compute_seconds).toFixed(0)} ms` : " (from the cache)";
      setStatus(`${data.n} × ${data.n} grid${lib}`);
      return;
    }
    if (data.outcome === "superseded") return;
    views.classList.add("stale");
    setStatus("failed", "failed");
    if (data.outcome === "failed") {
      const where = failurePlace(data);
      const outside = (data.outside || []).map((o) => `${o.field} = ${fmt(o.value, 17)} is outside ${o.range}`);
      showError(where, data.summary + ` (${data.function}, status ${data.status})`,
                data.chain.concat(outside.length ? ["", ...outside] : []), data.debug);
      if (where) banner(`${data.summary} The report chain is next to ${where}; ` +
                        "the pictures show the last settings it could evaluate.");
    } else if (data.outcome === "invalid") {
      showError(data.control, data.message);
      if (data.control) banner(`The server refused ${data.control}: ${data.message}`);
    } else {
      banner(data.message || `the server answered ${status}`);
    }
  }

  async function refreshAlong(control) {
    const a = state.along;
    const body = requestBody(control, { field: a.field, start: a.start, stop: a.stop, num: a.num,
                                        budget: a.budget });
    latest.along = body.seq;
    explorer.pending++;
    const charts = document.querySelectorAll(".along-charts canvas");
    charts.forEach((c) => c.classList.add("stale"));  // the old panel, until the new one is drawn
    alongBusy(true, `computing the panel along ${a.field}`);
    const poll = setInterval(pollAlong, 250);
    const { status, data } = await post("api/along", body);
    clearInterval(poll);
    explorer.pending--;
    explorer.log.push({ kind: "along", seq: body.seq, outcome: data.outcome, status,
                        stopped: data.stopped ? data.stopped.reason : null });
    if (body.seq !== latest.along) return;
    alongBusy(false, "");
    try {
      if (data.outcome === "ok") {
        showAlongError(null);
        drawAlong(body, data);
        if (data.summary) {
          const f = data.failures[0];
          showAlongError(data.summary, data.points.length ? null : f.chain, data.debug);
        }
        if (data.stopped) alongBusy(false, `The panel ${data.stopped.message}.`, "warn");
        charts.forEach((c) => c.classList.remove("stale"));
      } else if (data.outcome !== "superseded") {
        showAlongError(data.message || "the panel could not be computed");
      }
    } catch (e) {
      showAlongError("The page could not draw this answer: " + e);
    }
  }

  // The diagram: computed when asked (`draw`), drawn with the record's
  // current values marked.  The request carries the record and settings as
  // every other does; the server checks the fields and ranges.
  async function refreshRegimes(control) {
    const r = state.regimes;
    const body = requestBody(control === "draw" ? null : control, { ...r });
    latest.regimes = body.seq;
    explorer.pendingRegimes++;
    regimesBusy(true, `computing the diagram of ${r.field_x} and ${r.field_y}`);
    const poll = setInterval(pollRegimes, 250);
    const { status, data } = await post("api/regimes", body);
    clearInterval(poll);
    explorer.pendingRegimes--;
    explorer.log.push({ kind: "regimes", seq: body.seq, outcome: data.outcome, status,
                        stopped: data.stopped ? data.stopped.reason : null });
    if (body.seq !== latest.regimes) return;
    regimesBusy(false, "");
    try {
      if (data.outcome === "ok" && data.stopped) {
        regimesBusy(false, `The diagram ${data.stopped.message}.`, "warn");
      } else if (data.outcome === "ok") {
        showRegimesError(null);
        explorer.last.regimes = Object.assign({ seq: body.seq, values: { ...body.params } }, data);
        document.getElementById("regimes").classList.remove("stale");
        redrawRegimes();
        regimesNote(data);
      } else if (data.outcome === "invalid") {
        if (data.control) document.getElementById("regimes-" + data.control)?.classList.add("invalid");
        showRegimesError(`The server refused ${data.control || "the request"}: ${data.message}`);
      } else if (data.outcome === "failed") {
        showRegimesError(data.summary, data.chain, data.debug);
      } else if (data.outcome !== "superseded") {
        showRegimesError(data.message || "the diagram could not be computed");
      }
    } catch (e) {
      showRegimesError("The page could not draw this answer: " + e);
    }
  }

  function regimesBusy(busy, text, cls) {
    document.getElementById("regimes-cancel").disabled = !busy;
    const bar = document.getElementById("regimes-progress");
    bar.hidden = !busy;
    if (busy) bar.removeAttribute("value");
    const line = document.getElementById("regimes-status");
    line.textContent = text;
    line.className = "note " + (cls || (busy ? "busy" : ""));
    document.getElementById("regimes-views").classList.toggle("busy", busy);
  }

  async function pollRegimes() {
    const { data } = await post("api/progress", { session: SESSION, kind: "regimes" });
    if (!data || !data.running || explorer.pendingRegimes === 0) return;
    explorer.progress.push(Object.assign({ kind: "regimes" }, data));
    const bar = document.getElementById("regimes-progress");
    const budget = data.budget ? ` of ${fmt(data.budget, 3)} s` : " s";
    bar.max = data.budget || 1; bar.value = Math.min(data.elapsed, bar.max);
    document.getElementById("regimes-status").textContent =
      `tracing the curves: ${data.sets} searches along lines, ${data.elapsed.toFixed(1)}${budget}`;
  }

  // A drawn diagram whose other values have changed: greyed, and says so.
  function staleRegimes() {
    const data = explorer.last.regimes;
    if (!data) return;
    const same = FIELDS.every((f) => f === data.field_x || f === data.field_y || data.values[f] === state.params[f]) &&
                 data.field_x === state.regimes.field_x && data.field_y === state.regimes.field_y &&
                 data.range_x[0] === state.regimes.start_x && data.range_x[1] === state.regimes.stop_x &&
                 data.range_y[0] === state.regimes.start_y && data.range_y[1] === state.regimes.stop_y;
    document.getElementById("regimes").classList.toggle("stale", !same);
    document.getElementById("regimes-status").textContent = same ? "" :
      "The diagram is of earlier values or fields: draw it again.";
    document.getElementById("regimes-status").className = "note" + (same ? "" : " warn");
  }

  function showRegimesError(message, chain, debug) {
    const box = document.getElementById("err-regimes");
    if (!message) { box.hidden = true; box.textContent = ""; return; }
    box.textContent = message;
    if (chain && chain.length) box.append(chainBox(chain, debug));
    box.hidden = false;
  }

  function regimesNote(data) {
    const notes = [`Curves and regions: tbsm.regimes of ${data.field_x} over [${fmt(data.range_x[0])}, ${fmt(data.range_x[1])}] ` +
                   `and ${data.field_y} over [${fmt(data.range_y[0])}, ${fmt(data.range_y[1])}], every other field as the record's; ` +
                   `each region labelled by its ${data.method}.`];
    notes.push(`${data.curves.length} curves, ${data.points.length} codimension-two points, ${data.regions.length} regions, ` +
               `${data.run.branch_calls} searches along lines, ${data.compute_seconds.toFixed(1)} s.`);
    notes.push("The star is the record's current values.");
    document.getElementById("regimes-note").textContent = notes.join(" ");
  }

  // The panel's busy state: the stop button, the progress bar, a status line.
  function alongBusy(busy, text, cls) {
    const stopButton = document.getElementById("along-cancel");
    stopButton.disabled = !busy;
    const bar = document.getElementById("along-progress");
    bar.hidden = !busy;
    if (busy) bar.removeAttribute("value");  // indeterminate until the first report
    const line = document.getElementById("along-status");
    line.textContent = text;
    line.className = "note " + (cls || (busy ? "busy" : ""));
    document.getElementById("along-views").classList.toggle("busy", busy);
    // The header says it too: the panel may be below the window's edge.
    headerAlong(busy ? "panel: computing" : cls === "warn" ? "panel: stopped" : "", cls || (busy ? "busy" : ""));
  }

  function headerAlong(text, cls) {
    const s = document.getElementById("status-along");
    s.textContent = text;
    s.className = "status-along " + (cls || "");
  }

  async function pollAlong() {
    const { data } = await post("api/progress", { session: SESSION });
    if (!data || !data.running || explorer.pending === 0) return;
    explorer.progress.push(data);
    const bar = document.getElementById("along-progress");
    const line = document.getElementById("along-status");
    const budget = data.budget ? ` of ${fmt(data.budget, 3)} s` : " s";
    if (data.phase === "samples") {
      bar.max = data.total; bar.value = data.done;
      line.textContent = `certified sets at ${data.done} of ${data.total} values, ${data.elapsed.toFixed(1)}${budget}`;
      headerAlong(`panel: ${data.done} of ${data.total} values, ${data.elapsed.toFixed(0)}${budget}`, "busy");
    } else {
      bar.max = data.budget || 1; bar.value = Math.min(data.elapsed, bar.max);
      line.textContent = `locating where the equilibria change: ${data.sets} certified sets, ` +
                         `${data.elapsed.toFixed(1)}${budget}`;
      headerAlong(`panel: locating changes, ${data.sets} sets, ${data.elapsed.toFixed(0)}${budget}`, "busy");
    }
  }

  async function stopAlong() {
    document.getElementById("along-cancel").disabled = true;
    document.getElementById("along-status").textContent = "stopping: the panel will show what it computed";
    await post("api/cancel", { session: SESSION });
  }

  async function download(path, name) {
    const { response, data } = await postRaw(path);
    if (!response || !response.ok) {
      const box = document.getElementById("err-download");
      box.textContent = `${name}: ` + (data && (data.message || (data.chain && "the library failed:\n" + data.chain.join("\n"))) ||
                                       "the server does not answer");
      box.hidden = false;
      return;
    }
    save(name, await response.blob());
  }

  async function postRaw(path) {
    try {
      const response = await fetch(path, { method: "POST", body: JSON.stringify(requestBody(null)),
                                           headers: { "Content-Type": "application/json" } });
      if (response.ok) return { response };
      let data = null;
      try { data = await response.json(); } catch (e) { data = { message: `the server answered ${response.status}` }; }
      return { response, data };
    } catch (e) {
      return { response: null, data: null };
    }
  }

  // ------------------------------------------------------------------ drawing
  // Every figure is drawn by a function of a 2D context and a size, so that
  // the same drawing fills the canvas on the page, a PNG and an SVG
  // (SvgContext records the calls).
  function setupCanvas(canvas, width, height) {
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    canvas.style.width = width + "px";
    canvas.style.height = height + "px";
    const ctx = canvas.getContext("2d");
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);
    return ctx;
  }

  // Draws figure `render` on `canvas` at `width` x `height` CSS pixels, and
  // keeps it for the downloads and for redrawing (zoom, a new size).
  function paint(canvas, width, height, render) {
    canvas._figure = { width, height, render };
    const ctx = setupCanvas(canvas, width, height);
    ctx.font = FONT;
    render(ctx, width, height);
  }

  const FONT = "12px system-ui, 'DejaVu Sans', sans-serif";

  // The sizes of the figures: both heatmaps side by side in the width the
  // views have, and within the window's height under the header.
  // A heatmap is its plotted square and margins: HEAT_X beside it (the axis
  // on the left, the colour bar on the right), HEAT_Y above and below.
  function heatSize() {
    const views = document.getElementById("views");
    const header = document.querySelector("header").offsetHeight;
    // The views' width less their padding and the gap.
    const byWidth = Math.floor((views.clientWidth - 32 - 12 - 4) / 2) - HEAT_X;
    const byHeight = window.innerHeight - header - 40 - HEAT_Y;
    const side = Math.max(220, Math.min(byWidth, byHeight, 560));
    return [side + HEAT_X, side + HEAT_Y];
  }
  const HEAT_X = 62 + 100, HEAT_Y = 30 + 50;

  function seriesSize() {
    const views = document.getElementById("views");
    const w = Math.max(300, Math.min(Math.floor((views.clientWidth - 32 - 12 - 4) / 2), 640));
    return [w, Math.round(Math.min(w * 0.62, 340))];
  }

  class SvgContext {
    constructor(width, height) {
      this.width = width; this.height = height;
      this.parts = []; this.stack = []; this.open = 0; this.clips = 0;
      this.m = [1, 0, 0, 1, 0, 0];
      this.fillStyle = "#000"; this.strokeStyle = "#000"; this.lineWidth = 1; this.font = FONT;
      this.textAlign = "start"; this.textBaseline = "alphabetic"; this.dash = [];
      this.imageSmoothingEnabled = true; this.path = "";
    }
    static esc(t) { return String(t).replace(/[<>&"]/g, (c) => ({ "<": "&lt;", ">": "&gt;", "&": "&amp;", '"': "&quot;" })[c]); }
    pt(x, y) { const m = this.m; return [m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]]; }
    n(v) { return Number(v.toFixed(2)); }
    setTransform(a, b, c, d, e, f) { this.m = [a, b, c, d, e, f]; }
    translate(x, y) { const m = this.m; this.m = [m[0], m[1], m[2], m[3], m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]]; }
    rotate(a) {
      const m = this.m, c = Math.cos(a), s = Math.sin(a);
      this.m = [m[0] * c + m[2] * s, m[1] * c + m[3] * s, m[2] * c - m[0] * s, m[3] * c - m[1] * s, m[4], m[5]];
    }
    save() { this.stack.push({ m: this.m.slice(), clips: this.clips }); this.clips = 0; }
    restore() {
      const s = this.stack.pop();
      for (; this.clips > 0; this.clips--) this.parts.push("</g>");
      if (s) { this.m = s.m; this.clips = s.clips; }
    }
    setLineDash(d) { this.dash = d.slice(); }
    clearRect() {}
    beginPath() { this.path = ""; }
    moveTo(x, y) { const [a, b] = this.pt(x, y); this.path += `M${this.n(a)} ${this.n(b)}`; }
    lineTo(x, y) { const [a, b] = this.pt(x, y); this.path += `L${this.n(a)} ${this.n(b)}`; }
    closePath() { this.path += "Z"; }
    rect(x, y, w, h) { this.moveTo(x, y); this.lineTo(x + w, y); this.lineTo(x + w, y + h); this.lineTo(x, y + h); this.closePath(); }
    arc(x, y, r) {
      const [a, b] = this.pt(x, y), rr = this.n(r * Math.hypot(this.m[0], this.m[1]));
      this.path += `M${this.n(a - rr)} ${this.n(b)}a${rr} ${rr} 0 1 0 ${2 * rr} 0a${rr} ${rr} 0 1 0 ${-2 * rr} 0`;
    }
    style(kind) {
      if (kind === "fill") return `fill="${this.fillStyle}" stroke="none"`;
      const dash = this.dash.length ? ` stroke-dasharray="${this.dash.join(" ")}"` : "";
      return `fill="none" stroke="${this.strokeStyle}" stroke-width="${this.lineWidth}"${dash}`;
    }
    fill() { if (this.path) this.parts.push(`<path d="${this.path}" ${this.style("fill")}/>`); }
    stroke() { if (this.path) this.parts.push(`<path d="${this.path}" ${this.style("stroke")}/>`); }
    fillRect(x, y, w, h) { const p = this.path; this.beginPath(); this.rect(x, y, w, h); this.fill(); this.path = p; }
    strokeRect(x, y, w, h) { const p = this.path; this.beginPath(); this.rect(x, y, w, h); this.stroke(); this.path = p; }
    clip() {
      const id = `clip${this.parts.length}`;
      this.parts.push(`<clipPath id="${id}"><path d="${this.path}"/></clipPath><g clip-path="url(#${id})">`);
      this.clips++;
    }
    fillText(text, x, y) {
      const m = this.m;
      const anchor = { center: "middle", right: "end", end: "end" }[this.textAlign] || "start";
      const base = { top: "hanging", middle: "central", bottom: "text-after-edge" }[this.textBaseline] || "auto";
      const scale = Math.hypot(m[0], m[1]);
      const t = `matrix(${[m[0], m[1], m[2], m[3]].map((v) => this.n(v / scale)).join(" ")} ${this.n(m[4] + m[0] * x + m[2] * y)} ${this.n(m[5] + m[1] * x + m[3] * y)})`;
      this.parts.push(`<text transform="${t}" text-anchor="${anchor}" dominant-baseline="${base}" ` +
                      `style="font: ${SvgContext.esc(this.font)}" fill="${this.fillStyle}">${SvgContext.esc(text)}</text>`);
    }
    drawImage(image, ...args) {
      // The heatmap's cells: the source canvas as an embedded PNG, cropped.
      const [sx, sy, sw, sh, dx, dy, dw, dh] = args.length === 8 ? args : [0, 0, image.width, image.height, ...args];
      const [x0, y0] = this.pt(dx, dy), scale = Math.hypot(this.m[0], this.m[1]);
      const id = `img${this.parts.length}`;
      const kx = dw / sw, ky = dh / sh;
      this.parts.push(`<clipPath id="${id}"><rect x="${this.n(x0)}" y="${this.n(y0)}" width="${this.n(dw * scale)}" height="${this.n(dh * scale)}"/></clipPath>` +
                      `<image clip-path="url(#${id})" x="${this.n(x0 - sx * kx * scale)}" y="${this.n(y0 - sy * ky * scale)}" ` +
                      `width="${this.n(image.width * kx * scale)}" height="${this.n(image.height * ky * scale)}" ` +
                      `preserveAspectRatio="none" style="image-rendering: pixelated" href="${image.toDataURL("image/png")}"/>`);
    }
    toString() {
      for (; this.clips > 0; this.clips--) this.parts.push("</g>");
      return `<svg xmlns="http://www.w3.org/2000/svg" width="${this.width}" height="${this.height}" ` +
             `viewBox="0 0 ${this.width} ${this.height}"><rect width="100%" height="100%" fill="#fff"/>` +
             this.parts.join("") + "</svg>\n";
    }
  }

  function colour(t) {
    const x = Math.min(1, Math.max(0, t)) * (VIRIDIS.length - 1);
    const k = Math.min(VIRIDIS.length - 2, Math.floor(x));
    const f = x - k;
    return VIRIDIS[k].map((c, i) => Math.round(c + f * (VIRIDIS[k + 1][i] - c)));
  }

  function niceTicks(lo, hi, count) {
    if (!(hi > lo)) return [lo];
    const raw = (hi - lo) / count;
    const mag = Math.pow(10, Math.floor(Math.log10(raw)));
    const step = [1, 2, 2.5, 5, 10].map((m) => m * mag).find((s) => s >= raw);
    const ticks = [];
    for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) ticks.push(Number(v.toPrecision(12)));
    return ticks;
  }

  function star(ctx, x, y, r, fill = RED) {
    ctx.beginPath();
    for (let k = 0; k < 10; k++) {
      const a = -Math.PI / 2 + k * Math.PI / 5;
      const rr = k % 2 ? r * 0.45 : r;
      ctx.lineTo(x + rr * Math.cos(a), y + rr * Math.sin(a));
    }
    ctx.closePath();
    ctx.fillStyle = fill;
    ctx.fill();
    ctx.lineWidth = 1;
    ctx.strokeStyle = "#000";
    ctx.stroke();
  }

  // The planner's optimum: a white diamond outlined in black.
  function diamond(ctx, x, y, r) {
    ctx.beginPath();
    ctx.moveTo(x, y - r); ctx.lineTo(x + r, y); ctx.lineTo(x, y + r); ctx.lineTo(x - r, y);
    ctx.closePath();
    ctx.fillStyle = "#fff";
    ctx.fill();
    ctx.lineWidth = 2;
    ctx.strokeStyle = "#000";
    ctx.stroke();
  }

  function axes(ctx, box, xr, yr, xlabel, ylabel, xticks, yticks) {
    const { L, T, W, H } = box;
    ctx.strokeStyle = "#333";
    ctx.lineWidth = 1;
    ctx.setLineDash([]);
    ctx.strokeRect(L, T, W, H);
    ctx.fillStyle = "#222";
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    for (const v of xticks) {
      const x = L + (v - xr[0]) / (xr[1] - xr[0]) * W;
      ctx.beginPath(); ctx.moveTo(x, T + H); ctx.lineTo(x, T + H + 4); ctx.stroke();
      ctx.fillText(fmt(v, 4), x, T + H + 6);
    }
    ctx.textAlign = "right";
    ctx.textBaseline = "middle";
    for (const v of yticks) {
      const y = T + H - (v - yr[0]) / (yr[1] - yr[0]) * H;
      ctx.beginPath(); ctx.moveTo(L - 4, y); ctx.lineTo(L, y); ctx.stroke();
      ctx.fillText(fmt(v, 4), L - 6, y);
    }
    ctx.textAlign = "center";
    ctx.textBaseline = "bottom";
    ctx.fillText(xlabel, L + W / 2, T + H + 36);
    ctx.save();
    ctx.translate(L - 44, T + H / 2);
    ctx.rotate(-Math.PI / 2);
    ctx.textBaseline = "top";
    ctx.fillText(ylabel, 0, -4);
    ctx.restore();
  }

  // The heatmaps' cells as an n x n image, one pixel a cell (row 0 at the top: p_B = 1).
  function cellImage(grid, omega, lo, hi) {
    const n = grid.n;
    const off = document.createElement("canvas");
    off.width = n; off.height = n;
    const octx = off.getContext("2d");
    const img = octx.createImageData(n, n);
    for (let i = 0; i < n; i++) {
      for (let j = 0; j < n; j++) {
        const v = omega[i * n + j];
        const c = Number.isFinite(v) ? colour(hi > lo ? (v - lo) / (hi - lo) : 0.5) : [200, 200, 200];
        const at = 4 * ((n - 1 - j) * n + i);
        img.data[at] = c[0]; img.data[at + 1] = c[1]; img.data[at + 2] = c[2]; img.data[at + 3] = 255;
      }
    }
    octx.putImageData(img, 0, 0);
    return off;
  }

  // The plotted square of a heatmap and its axes' ranges: the whole grid
  // (cell edges: half a step beyond p_1 and p_n), or the zoomed window.
  function heatFrame(grid, width, height) {
    const { n, p } = grid;
    const h = n > 1 ? (p[n - 1] - p[0]) / (n - 1) : 1;
    const full = [p[0] - h / 2, p[n - 1] + h / 2];
    const side = Math.min(width - HEAT_X, height - HEAT_Y);
    const box = { L: 62, T: 30, W: side, H: side };
    const z = explorer.zoom;
    return { box, full, h, xr: z ? z.x : full, yr: z ? z.y : full };
  }

  // Where a p is drawn on an axis showing r: a p below the grid's cells
  // (full, from the game's p_min under 0.01) on the frame's lower edge while
  // that edge is the cells' own, so that an equilibrium at p_min = 1e-4 is
  // seen; any other p where it is.
  function onFrame(v, r, full) {
    return v < full[0] && r[0] === full[0] ? r[0] : v;
  }

  // Omega over (p_A, p_B): omega[i * n + j] belongs to p_A = p_i (x) and p_B = p_j (y).
  function renderHeat(ctx, width, height, grid, which) {
    const { n, p } = grid;
    const omega = which === "a" ? grid.omega_a : grid.omega_b;
    let lo = Infinity, hi = -Infinity;
    for (const v of omega) if (Number.isFinite(v)) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
    const { box, full, xr, yr } = heatFrame(grid, width, height);
    const X = (pa) => box.L + (pa - xr[0]) / (xr[1] - xr[0]) * box.W;
    const Y = (pb) => box.T + box.H - (pb - yr[0]) / (yr[1] - yr[0]) * box.H;
    const image = grid.images[which] || (grid.images[which] = cellImage(grid, omega, lo, hi));
    // The window in the image's pixels (one a cell; y down from p_B's top edge).
    const k = n / (full[1] - full[0]);
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(image, (xr[0] - full[0]) * k, (full[1] - yr[1]) * k, (xr[1] - xr[0]) * k,
                  (yr[1] - yr[0]) * k, box.L, box.T, box.W, box.H);
    const zoomed = explorer.zoom !== null;
    const ticksOf = (r) => zoomed ? niceTicks(r[0], r[1], 5)
      : [0, 0.2, 0.4, 0.6, 0.8, 1.0].filter((t) => t >= r[0] && t <= r[1]);
    axes(ctx, box, xr, yr, "bank A relative probability p_A", "bank B relative probability p_B",
         ticksOf(xr), ticksOf(yr));
    ctx.font = "600 13px system-ui, 'DejaVu Sans', sans-serif";
    ctx.textAlign = "center";
    ctx.textBaseline = "alphabetic";
    ctx.fillText(`Bank ${which.toUpperCase()} objective \u03a9_${which.toUpperCase()}(p_A, p_B)` +
                 (zoomed ? " (zoomed)" : ""), box.L + box.W / 2, 20);
    ctx.font = FONT;

    // Best responses: bank A's row for each column, bank B's column for each row.
    ctx.save();
    ctx.beginPath();
    ctx.rect(box.L, box.T, box.W, box.H);
    ctx.clip();
    const curveA = [], curveB = [];
    grid.best_response_a.forEach((i, j) => { if (i >= 0) curveA.push([X(p[i]), Y(p[j])]); });
    grid.best_response_b.forEach((j, i) => { if (j >= 0) curveB.push([X(p[i]), Y(p[j])]); });
    const line = (pts, colourOf, lw, dash) => {
      ctx.beginPath();
      pts.forEach(([x, y], m) => (m ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
      ctx.strokeStyle = colourOf; ctx.lineWidth = lw; ctx.setLineDash(dash); ctx.stroke();
      ctx.setLineDash([]);
    };
    line(curveA, "#000", 4, []);
    line(curveA, "#fff", 2, []);
    line(curveB, ORANGE, 2.2, [7, 4]);
    ctx.restore();
    // The stars unclipped (an equilibrium at a corner stays whole), those in the window only.
    // A p below the grid's cells (the game's p_min under 0.01) is drawn on the frame's edge.
    const inside = (v, r) => v >= r[0] && v <= r[1];
    const ex = (v) => onFrame(v, xr, full), ey = (v) => onFrame(v, yr, full);
    // The planner's optimum beneath the stars: where it is an equilibrium, the star sits in it.
    const pl = grid.equilibria.planner;
    if (pl && inside(ex(pl.pa), xr) && inside(ey(pl.pb), yr)) diamond(ctx, X(ex(pl.pa)), Y(ey(pl.pb)), 13);
    for (const e of grid.equilibria.points)
      if (inside(ex(e.pa), xr) && inside(ey(e.pb), yr)) star(ctx, X(ex(e.pa)), Y(ey(e.pb)), 10);

    // Colour bar.
    const bar = { L: box.L + box.W + 16, T: box.T, W: 14, H: box.H };
    for (let m = 0; m < bar.H; m += 2) {
      const c = colour(1 - m / (bar.H - 1));
      ctx.fillStyle = `rgb(${c[0]},${c[1]},${c[2]})`;
      ctx.fillRect(bar.L, bar.T + m, bar.W, 2);
    }
    ctx.strokeStyle = "#333";
    ctx.lineWidth = 1;
    ctx.strokeRect(bar.L, bar.T, bar.W, bar.H);
    ctx.fillStyle = "#222";
    ctx.textAlign = "left";
    ctx.textBaseline = "middle";
    if (hi > lo) {
      for (const v of niceTicks(lo, hi, 5)) {
        const y = bar.T + bar.H - (v - lo) / (hi - lo) * bar.H;
        ctx.fillText(fmt(v, 4), bar.L + bar.W + 4, y);
      }
    } else if (Number.isFinite(lo)) {
      ctx.fillText(fmt(lo, 6), bar.L + bar.W + 4, bar.T + bar.H / 2);
    }
    return { lo, hi, box, xr, yr, full };
  }

  function drawHeat(canvas, grid, which) {
    const [width, height] = heatSize();
    let frame;
    paint(canvas, width, height, (ctx, w, h) => { frame = renderHeat(ctx, w, h, grid, which); });
    canvas.dataset.n = grid.n;
    canvas.dataset.lo = frame.lo;
    canvas.dataset.hi = frame.hi;
    canvas._grid = { grid, omega: which === "a" ? grid.omega_a : grid.omega_b, ...frame };
  }

  function drawGrid(body, data) {
    const grid = { n: data.n, p: decode(data.p), omega_a: decode(data.omega_a), omega_b: decode(data.omega_b),
                   best_response_a: data.best_response_a, best_response_b: data.best_response_b,
                   equilibria: data.equilibria, provenance: data.provenance, seq: body.seq, settings: body,
                   images: {} };
    // A zoom stays while n stays (the same cells); a new n shows the whole grid.
    if (explorer.last.grid && explorer.last.grid.n !== grid.n) explorer.zoom = null;
    explorer.last.grid = grid;
    redrawHeat();
    for (const which of ["a", "b"]) document.getElementById("heat-" + which).dataset.seq = body.seq;
    drawTable(grid.equilibria);
  }

  function redrawHeat() {
    const grid = explorer.last.grid;
    if (!grid) return;
    for (const which of ["a", "b"]) drawHeat(document.getElementById("heat-" + which), grid, which);
    document.getElementById("zoom-reset").disabled = explorer.zoom === null;
  }

  const COLUMNS = [["pa", "p_A"], ["pb", "p_B"], ["ka", "k_A"], ["kb", "k_B"], ["omega_a", "\u03a9_A"],
                   ["omega_b", "\u03a9_B"], ["welfare_gap", "W* \u2212 W"], ["efficient", "efficient"],
                   ["regret_a", "regret A"], ["regret_b", "regret B"],
                   ["stable", "stable"], ["flags", "flags"], ["edges", "edge"]];

  function drawTable(found) {
    const points = found.points;
    const cols = COLUMNS.filter(([key]) => points.some((e) => key in e));
    const table = document.getElementById("eq-table");
    const pl = found.planner;
    document.getElementById("eq-method").textContent = (found.method || "") + (pl ?
      `; the planner's optimum of \u03a9_A + \u03a9_B: (${fmt(pl.pa, 6)}, ${fmt(pl.pb, 6)}), W* = ${fmt(pl.welfare, 6)}` +
      (pl.flags.length ? ` (${pl.flags.join(", ")})` : "") : "");
    table.tHead.replaceChildren(el("tr", {}, el("th", { text: "#" }), ...cols.map(([, title]) => el("th", { text: title }))));
    const rows = points.map((e, k) => el("tr", {}, el("td", { text: String(k + 1) }), ...cols.map(([key]) => {
      const v = e[key];
      let text;
      if (key === "stable" && v === null) text = "undecided";
      else if (typeof v === "number" || v === null) text = fmt(v, key.startsWith("regret") ? 3 : 6);
      else if (typeof v === "boolean") text = v ? "yes" : "no";
      else if (Array.isArray(v)) text = v.join(", ");
      else text = v === undefined ? "" : String(v);
      return el("td", { text, "data-key": key, "data-value": JSON.stringify(v === undefined ? null : v) });
    })));
    if (!rows.length) rows.push(el("tr", {}, el("td", { class: "empty", colspan: cols.length + 1 || 7,
                                                      text: "no equilibrium" })));
    table.tBodies[0].replaceChildren(...rows);
  }

  function renderSeries(ctx, width, height, data, keys, ylabel, fixedRange, current) {
    const box = { L: 62, T: 14, W: width - 62 - 20, H: height - 14 - 56 };
    const values = data.values;
    const xr = [Math.min(...values), Math.max(...values)];
    if (!(xr[1] > xr[0])) { xr[0] -= 0.5; xr[1] += 0.5; }
    let yr = fixedRange;
    if (!yr) {
      const ys = data.points.flatMap((e) => keys.map((k) => e[k])).filter(Number.isFinite);
      yr = ys.length ? [Math.min(...ys), Math.max(...ys)] : [0, 1];
      const pad = (yr[1] - yr[0]) * 0.08 || Math.max(Math.abs(yr[0]) * 0.1, 0.1);
      yr = [yr[0] - pad, yr[1] + pad];
    }
    const X = (v) => box.L + (v - xr[0]) / (xr[1] - xr[0]) * box.W;
    const Y = (v) => box.T + box.H - (v - yr[0]) / (yr[1] - yr[0]) * box.H;
    axes(ctx, box, xr, yr, data.field, ylabel, niceTicks(xr[0], xr[1], 6), niceTicks(yr[0], yr[1], 5));
    ctx.save();
    ctx.beginPath(); ctx.rect(box.L, box.T, box.W, box.H); ctx.clip();
    ctx.strokeStyle = "#555"; ctx.setLineDash([5, 4]); ctx.lineWidth = 1.2;
    for (const b of data.boundaries || []) {
      const x = X(typeof b === "number" ? b : b.value);
      ctx.beginPath(); ctx.moveTo(x, box.T); ctx.lineTo(x, box.T + box.H); ctx.stroke();
    }
    ctx.setLineDash([]);
    // The record's own value of the field: where the heatmaps are.
    if (Number.isFinite(current) && current >= xr[0] && current <= xr[1]) {
      ctx.strokeStyle = GREEN; ctx.lineWidth = 2;
      ctx.beginPath(); ctx.moveTo(X(current), box.T); ctx.lineTo(X(current), box.T + box.H); ctx.stroke();
      ctx.fillStyle = GREEN; ctx.textAlign = X(current) > box.L + box.W - 80 ? "right" : "left";
      ctx.textBaseline = "bottom";
      ctx.fillText(` ${data.field} = ${fmt(current, 6)} `, X(current), box.T + box.H - 2);
    }
    const styles = [[BLUE, "circle"], [ORANGE, "square"]];
    keys.forEach((key, k) => {
      const [c, shape] = styles[k];
      // Points of one branch are joined where the method names branches; each
      // segment is drawn as its first point's stability: solid where stable,
      // dashed where not, dotted where undecided.
      const branches = new Map();
      for (const e of data.points) if ("branch" in e && Number.isFinite(e[key])) {
        if (!branches.has(e.branch)) branches.set(e.branch, []);
        branches.get(e.branch).push([X(e.value), Y(e[key]), e.stable]);
      }
      ctx.strokeStyle = c; ctx.lineWidth = 1.5;
      for (const pts of branches.values()) {
        for (let m = 0; m + 1 < pts.length; m++) {
          ctx.setLineDash(DASHES[String(pts[m][2])] || []);
          ctx.beginPath(); ctx.moveTo(pts[m][0], pts[m][1]); ctx.lineTo(pts[m + 1][0], pts[m + 1][1]);
          ctx.stroke();
        }
      }
      ctx.setLineDash([]);
      ctx.fillStyle = c; ctx.strokeStyle = "#000"; ctx.lineWidth = 0.7;
      for (const e of data.points) {
        if (!Number.isFinite(e[key])) continue;
        const x = X(e.value), y = Y(e[key]);
        ctx.beginPath();
        if (shape === "circle") ctx.arc(x, y, k ? 3 : 4.5, 0, 2 * Math.PI);
        else ctx.rect(x - 3, y - 3, 6, 6);
        ctx.fill(); ctx.stroke();
      }
    });
    ctx.restore();
    ctx.fillStyle = RED;
    ctx.textAlign = "center"; ctx.textBaseline = "bottom"; ctx.font = "bold 14px sans-serif";
    for (const f of data.failures) ctx.fillText("\u00d7", X(f.value), box.T + box.H - 1);
    ctx.font = FONT;
    return { box, xr, yr };
  }
  const GREEN = "#2a9d3a";

  function drawSeries(canvas, data, keys, ylabel, fixedRange) {
    const [width, height] = seriesSize();
    const current = state.params[data.field];
    paint(canvas, width, height, (ctx, w, h) => renderSeries(ctx, w, h, data, keys, ylabel, fixedRange, current));
    canvas.dataset.points = data.points.length;
    canvas.dataset.current = current;
  }

  function drawAlong(body, data) {
    explorer.last.along = Object.assign({ seq: body.seq, request: { field: body.field, start: body.start,
                                                                     stop: body.stop, num: body.num } }, data);
    redrawAlong();
    const notes = [data.method ? `Equilibria: ${data.method}.` : ""];
    if (data.points.some((e) => "branch" in e)) {
      notes.push("Lines join a branch: solid where stable, dashed where unstable, dotted where undecided; " +
                 "the green line is the record's own value.");
    }
    if (data.boundaries && data.boundaries.length) {
      notes.push(`The equilibria change at ${data.field} = ` +
                 data.boundaries.map((b) => typeof b === "number" ? fmt(b, 8) :
                                     (b.shown || fmt(b.value, 8)) + (b.change ? ` (${b.change})` : "")).join(", ") + ".");
    }
    if (data.failures.length) {
      notes.push(`Not evaluated at ${data.field} = ${data.failures.map((f) => fmt(f.value, 6)).join(", ")}.`);
    }
    document.getElementById("along-note").textContent = notes.filter(Boolean).join(" ");
  }

  function redrawAlong() {
    const data = explorer.last.along;
    if (!data) return;
    drawSeries(document.getElementById("along-p"), data, ["pa", "pb"], "equilibrium p", [-0.04, 1.04]);
    drawSeries(document.getElementById("along-omega"), data, ["omega_a", "omega_b"], "objective at the equilibrium");
  }

  // ------------------------------------------------------------------ the regime diagram
  function regimesSize() {
    const views = document.getElementById("views");
    const w = Math.max(560, Math.min(views.clientWidth - 32 - 4, 1100));
    return [w, Math.round(Math.min(Math.max(0.55 * w, 420), 560))];
  }

  const roman = (k) => [[10, "X"], [9, "IX"], [5, "V"], [4, "IV"], [1, "I"]].reduce(
    (acc, [v, t]) => { while (acc[0] >= v) { acc[0] -= v; acc[1] += t; } return acc; }, [k, ""])[1];

  // A codimension-two point's marker (the shapes of plot_regimes: v s D o X).
  function pointMarker(ctx, marker, x, y, r) {
    ctx.beginPath();
    if (marker === "v") { ctx.moveTo(x - r, y - 0.8 * r); ctx.lineTo(x + r, y - 0.8 * r); ctx.lineTo(x, y + r); ctx.closePath(); }
    else if (marker === "s") ctx.rect(x - 0.85 * r, y - 0.85 * r, 1.7 * r, 1.7 * r);
    else if (marker === "D") { ctx.moveTo(x, y - r); ctx.lineTo(x + r, y); ctx.lineTo(x, y + r); ctx.lineTo(x - r, y); ctx.closePath(); }
    else if (marker === "X") {
      // A cross of two bars, a third of r wide, as one outline.
      const a = 0.3 * r, b = 0.8 * r;
      for (const [px, py] of [[0, -a], [b - a, -b], [b, -b + a], [a, 0], [b, b - a], [b - a, b],
                              [0, a], [-b + a, b], [-b, b - a], [-a, 0], [-b, -b + a], [-b + a, -b]]) {
        ctx.lineTo(x + px, y + py);
      }
      ctx.closePath();
    } else if (marker === "P") {
      const a = 0.3 * r;
      for (const [px, py] of [[-a, -r], [a, -r], [a, -a], [r, -a], [r, a], [a, a], [a, r], [-a, r],
                              [-a, a], [-r, a], [-r, -a], [-a, -a]]) ctx.lineTo(x + px, y + py);
      ctx.closePath();
    } else if (POLYGONS[marker]) {
      // A regular polygon of `sides` turned by `turn` (triangles, pentagon, hexagon, octagon),
      // or squeezed across (the thin diamond).
      const [sides, turn, squeeze] = POLYGONS[marker];
      for (let k = 0; k < sides; k++) {
        const a = turn + 2 * Math.PI * k / sides;
        ctx.lineTo(x + squeeze * r * Math.cos(a), y + r * Math.sin(a));
      }
      ctx.closePath();
    } else ctx.arc(x, y, r, 0, 2 * Math.PI);
    ctx.fillStyle = "#fff"; ctx.fill();
    ctx.strokeStyle = "#000"; ctx.lineWidth = 1.1; ctx.setLineDash([]); ctx.stroke();
  }

  const POLYGONS = { "^": [3, -Math.PI / 2, 1], "<": [3, Math.PI, 1], ">": [3, 0, 1], "p": [5, -Math.PI / 2, 1],
                     "h": [6, -Math.PI / 2, 1], "8": [8, Math.PI / 8, 1], "d": [4, 0, 0.6] };

  // Each kind of codimension-two point its marker, as plot_regimes picks them:
  // its own, else the next of the others in the order the kinds appear.
  function markersOf(points) {
    const styles = CONTROLS.regimes, out = {};
    let next = 0;
    for (const p of points) {
      if (p.kind in out) continue;
      out[p.kind] = styles.markers[p.kind] || styles.other_markers[next++ % styles.other_markers.length];
    }
    return out;
  }

  function renderRegimes(ctx, width, height, data, current) {
    const legendW = 300;
    const box = { L: 70, T: 14, W: width - 70 - legendW - 16, H: height - 14 - 56 };
    const xr = data.range_x, yr = data.range_y;
    const X = (v) => box.L + (v - xr[0]) / (xr[1] - xr[0]) * box.W;
    const Y = (v) => box.T + box.H - (v - yr[0]) / (yr[1] - yr[0]) * box.H;
    const styles = CONTROLS.regimes;
    const labels = [...new Set(data.regions.map((r) => r.label))];
    // The regions, shaded by their labels (the raster's rows from the bottom).
    if (data.region_map) {
      const n = data.raster, map = decode(data.region_map);
      const image = document.createElement("canvas");
      image.width = n; image.height = n;
      const ictx = image.getContext("2d"), pixels = ictx.createImageData(n, n);
      const rgb = styles.shades.map((h) => [1, 3, 5].map((k) => parseInt(h.substr(k, 2), 16)));
      for (let i = 0; i < n; i++) for (let j = 0; j < n; j++) {
        const k = map[i * n + j], at = 4 * ((n - 1 - i) * n + j);
        const c = k >= 0 ? rgb[labels.indexOf(data.regions[k].label) % rgb.length] : [255, 255, 255];
        pixels.data.set([...c, 255], at);
      }
      ictx.putImageData(pixels, 0, 0);
      ctx.imageSmoothingEnabled = false;
      ctx.drawImage(image, 0, 0, n, n, box.L, box.T, box.W, box.H);
    }
    axes(ctx, box, xr, yr, data.field_x, data.field_y, niceTicks(xr[0], xr[1], 6), niceTicks(yr[0], yr[1], 6));
    ctx.save();
    ctx.beginPath(); ctx.rect(box.L, box.T, box.W, box.H); ctx.clip();
    for (const c of data.curves) {
      const st = styles.curves[c.kind] || styles.curves.break;
      ctx.strokeStyle = st.color; ctx.lineWidth = st.width + 0.4; ctx.setLineDash(st.dash);
      ctx.beginPath();
      c.points.forEach(([x, y], k) => (k ? ctx.lineTo(X(x), Y(y)) : ctx.moveTo(X(x), Y(y))));
      ctx.stroke();
    }
    ctx.setLineDash([]);
    const markers = markersOf(data.points);
    for (const p of data.points) pointMarker(ctx, markers[p.kind], X(p.x), Y(p.y), 5.5);
    // Each region's numeral at its representative point; the sets in the key.
    ctx.font = "bold 12px system-ui, 'DejaVu Sans', sans-serif";
    ctx.textAlign = "center"; ctx.textBaseline = "middle";
    for (const r of data.regions) {
      if (r.cells < NARROW * data.run.raster * data.run.raster) continue;
      const t = roman(labels.indexOf(r.label) + 1), x = X(r.x), y = Y(r.y);
      ctx.fillStyle = "#fff"; ctx.strokeStyle = "#888"; ctx.lineWidth = 0.6;
      ctx.beginPath(); ctx.rect(x - 4 - 4 * t.length, y - 9, 8 + 8 * t.length, 18); ctx.fill(); ctx.stroke();
      ctx.fillStyle = "#222"; ctx.fillText(t, x, y + 0.5);
    }
    ctx.font = FONT;
    // The record's current values: a star (an arrowhead at the edge when outside).
    let marker = null;
    if (Number.isFinite(current[0]) && Number.isFinite(current[1])) {
      const inside = current[0] >= xr[0] && current[0] <= xr[1] && current[1] >= yr[0] && current[1] <= yr[1];
      marker = { x: current[0], y: current[1], px: X(current[0]), py: Y(current[1]), inside };
      if (inside) {
        star(ctx, marker.px, marker.py, 9, AMBER);
      }
    }
    ctx.restore();
    // The key: curves by kind, points by kind, the marker, the regions' sets.
    let y = box.T + 6;
    const lx = box.L + box.W + 18;
    ctx.textAlign = "left"; ctx.textBaseline = "middle"; ctx.fillStyle = "#222";
    for (const kind of [...new Set(data.curves.map((c) => c.kind))]) {
      const st = styles.curves[kind] || styles.curves.break;
      ctx.strokeStyle = st.color; ctx.lineWidth = st.width + 0.4; ctx.setLineDash(st.dash);
      ctx.beginPath(); ctx.moveTo(lx, y); ctx.lineTo(lx + 30, y); ctx.stroke();
      ctx.setLineDash([]); ctx.fillStyle = "#222";
      ctx.fillText(st.text || kind, lx + 38, y);
      y += 18;
    }
    for (const kind of [...new Set(data.points.map((p) => p.kind))]) {
      pointMarker(ctx, markers[kind], lx + 15, y, 5.5);
      ctx.fillStyle = "#222";
      ctx.fillText(kind === "cusp" ? "cusp (two folds meet)" : kind === "end" ? "curve ends (nothing met)"
                   : kind.startsWith("two ") ? kind + " meet" : kind.replace("-", " meets "), lx + 38, y);
      y += 18;
    }
    star(ctx, lx + 15, y, 7, AMBER);
    ctx.fillStyle = "#222";
    const where = marker ? `${data.field_x} = ${fmt(marker.x, 6)}, ${data.field_y} = ${fmt(marker.y, 6)}` : "";
    ctx.fillText(marker && !marker.inside ? "current values (outside the ranges)" : "current values", lx + 38, y);
    y += 16;
    ctx.fillStyle = "#555"; ctx.fillText(where, lx + 38, y);
    y += 24;
    labels.forEach((label, k) => {
      ctx.fillStyle = styles.shades[k % styles.shades.length]; ctx.strokeStyle = "#888"; ctx.lineWidth = 0.6;
      ctx.beginPath(); ctx.rect(lx, y - 8, 30, 16); ctx.fill(); ctx.stroke();
      ctx.fillStyle = "#222"; ctx.font = "bold 12px system-ui, 'DejaVu Sans', sans-serif";
      ctx.textAlign = "center"; ctx.fillText(roman(k + 1), lx + 15, y + 0.5);
      ctx.font = FONT; ctx.textAlign = "left";
      const narrow = data.regions.filter((r) => r.label === label).every((r) => r.cells < NARROW * data.run.raster * data.run.raster);
      ctx.fillText(narrow ? `${label} (narrow, unnumbered)` : label, lx + 38, y);
      y += 20;
    });
    return { box, xr, yr, marker };
  }

  // A region under this share of the box holds no numeral (it would cover its curves).
  const NARROW = 0.01;
  // The record's current values on the diagram: the star plot_regimes marks the base record with.
  const AMBER = "#ffbf00";

  function redrawRegimes() {
    const data = explorer.last.regimes;
    if (!data) return;
    const canvas = document.getElementById("regimes");
    const [width, height] = regimesSize();
    const current = [state.params[data.field_x], state.params[data.field_y]];
    let frame = null;
    paint(canvas, width, height, (ctx, w, h) => { frame = renderRegimes(ctx, w, h, data, current); });
    canvas._frame = frame;  // tests: where the axes put a value
    canvas.dataset.marker = frame.marker ? `${frame.marker.x},${frame.marker.y}` : "";
  }

  // ------------------------------------------------------------------ pointer: hover, zoom, pan
  // The grid cell under a point of a heatmap, or null.
  function cellAt(canvas, x, y) {
    const g = canvas._grid;
    if (!g) return null;
    const { box, xr, yr, grid } = g;
    if (x < box.L || x > box.L + box.W || y < box.T || y > box.T + box.H) return null;
    const pa = xr[0] + (x - box.L) / box.W * (xr[1] - xr[0]);
    const pb = yr[0] + (box.T + box.H - y) / box.H * (yr[1] - yr[0]);
    const n = grid.n, step = (grid.p[n - 1] - grid.p[0]) / (n - 1);
    const i = Math.round((pa - grid.p[0]) / step), j = Math.round((pb - grid.p[0]) / step);
    if (i < 0 || j < 0 || i >= n || j >= n) return null;
    return { i, j, pa, pb };
  }

  function hover(event) {
    const canvas = event.currentTarget;
    const out = document.getElementById("readout");
    const tip = document.getElementById("tooltip");
    const r = canvas.getBoundingClientRect();
    const cell = cellAt(canvas, event.clientX - r.left, event.clientY - r.top);
    if (!cell || drag) { out.textContent = ""; tip.hidden = true; return; }
    const { grid, omega, box, xr, yr, full } = canvas._grid;
    const which = canvas.id === "heat-a" ? "A" : "B";
    const n = grid.n;
    let text = `p_A = ${fmt(grid.p[cell.i], 4)}, p_B = ${fmt(grid.p[cell.j], 4)}: \u03a9_${which} = ${fmt(omega[cell.i * n + cell.j], 8)}`;
    // Over the planner's marker, the tooltip names it.
    const pl = grid.equilibria.planner;
    if (pl) {
      const px = box.L + (onFrame(pl.pa, xr, full) - xr[0]) / (xr[1] - xr[0]) * box.W;
      const py = box.T + box.H - (onFrame(pl.pb, yr, full) - yr[0]) / (yr[1] - yr[0]) * box.H;
      if (Math.hypot(event.clientX - r.left - px, event.clientY - r.top - py) <= 13)
        text = `planner's optimum of \u03a9_A + \u03a9_B: p_A = ${fmt(pl.pa, 6)}, p_B = ${fmt(pl.pb, 6)}, W* = ${fmt(pl.welfare, 8)}`;
    }
    out.textContent = text;
    tip.textContent = text;
    tip.hidden = false;
    tip.style.left = `${event.clientX + 14}px`;
    tip.style.top = `${event.clientY + 14}px`;
  }

  function leave() {
    document.getElementById("tooltip").hidden = true;
    document.getElementById("readout").textContent = "";
  }

  // Zooms both heatmaps by `factor` (< 1: in) about the point (pa, pb), within the grid.
  function zoomAt(pa, pb, factor) {
    const grid = explorer.last.grid;
    if (!grid) return;
    const { full, h } = heatFrame(grid, 1, 1);
    const z = explorer.zoom || { x: full.slice(), y: full.slice() };
    const scale = (r, c) => {
      let w = Math.min(full[1] - full[0], Math.max(2 * h, (r[1] - r[0]) * factor));
      let lo = c - (c - r[0]) * w / (r[1] - r[0]);
      lo = Math.min(Math.max(lo, full[0]), full[1] - w);
      return [lo, lo + w];
    };
    const x = scale(z.x, pa), y = scale(z.y, pb);
    const whole = x[1] - x[0] >= full[1] - full[0] - 1e-12 && y[1] - y[0] >= full[1] - full[0] - 1e-12;
    explorer.zoom = whole ? null : { x, y };
    redrawHeat();
  }

  function panBy(dpa, dpb) {
    const grid = explorer.last.grid;
    if (!grid || !explorer.zoom) return;
    const { full } = heatFrame(grid, 1, 1);
    const shift = (r, d) => {
      const w = r[1] - r[0];
      const lo = Math.min(Math.max(r[0] + d, full[0]), full[1] - w);
      return [lo, lo + w];
    };
    explorer.zoom = { x: shift(explorer.zoom.x, dpa), y: shift(explorer.zoom.y, dpb) };
    redrawHeat();
  }

  function pointOf(canvas, event) {
    const r = canvas.getBoundingClientRect();
    const { box, xr, yr } = canvas._grid;
    const x = event.clientX - r.left, y = event.clientY - r.top;
    return { pa: xr[0] + (x - box.L) / box.W * (xr[1] - xr[0]),
             pb: yr[0] + (box.T + box.H - y) / box.H * (yr[1] - yr[0]),
             kx: (xr[1] - xr[0]) / box.W, ky: (yr[1] - yr[0]) / box.H };
  }

  let drag = null;
  function wheel(event) {
    const canvas = event.currentTarget;
    if (!canvas._grid) return;
    event.preventDefault();
    const at = pointOf(canvas, event);
    zoomAt(at.pa, at.pb, event.deltaY < 0 ? 0.8 : 1.25);
  }

  function pointerDown(event) {
    if (!event.currentTarget._grid || !explorer.zoom) return;
    drag = { x: event.clientX, y: event.clientY, canvas: event.currentTarget };
    event.currentTarget.setPointerCapture(event.pointerId);
  }

  function pointerMove(event) {
    if (!drag) return hover(event);
    const { kx, ky } = pointOf(drag.canvas, event);
    panBy(-(event.clientX - drag.x) * kx, (event.clientY - drag.y) * ky);
    drag.x = event.clientX; drag.y = event.clientY;
  }

  function pointerUp() { drag = null; }

  // ------------------------------------------------------------------ downloads made by the page
  function save(name, blob) {
    const link = el("a", { href: URL.createObjectURL(blob), download: name });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }

  const csvCell = (v) => (v === null || v === undefined ? "" : typeof v === "number" ? String(v)
    : /[",\n]/.test(String(v)) ? `"${String(v).replace(/"/g, '""')}"` : String(v));
  const csv = (header, rows) => [header, ...rows].map((r) => r.map(csvCell).join(",")).join("\n") + "\n";

  // The panel as CSV: one row per equilibrium of each branch (the field's
  // value, its branch, p, objectives, stability), then the values that
  // failed and the boundaries, each marked in the first column.
  function panelCsv(data) {
    return provenanceComment(data.provenance) + panelTable(data);
  }

  function panelTable(data) {
    const rows = data.points.map((e) => ["point", e.value, e.branch, e.pa, e.pb, e.omega_a, e.omega_b,
                                         e.stable === null ? "undecided" : e.stable ? "yes" : "no", ""]);
    for (const f of data.failures) rows.push(["failure", f.value, "", "", "", "", "", "", f.chain.slice(-1)[0] || ""]);
    for (const b of data.boundaries) rows.push(["boundary", b.value, "", "", "", "", "", "", b.change]);
    return csv(["kind", data.field, "branch", "pa", "pb", "omega_a", "omega_b", "stable", "note"], rows);
  }

  // The provenance record the server sent with an answer, in the page's
  // downloads of it: "#" comment lines above a CSV table, dc:description in
  // an SVG's metadata, an iTXt chunk "tbsm-provenance" in a PNG, as the
  // package writes them (tbsm provenance FILE reads them back).
  const FIGURE_ANSWER = { "heat-a": "grid", "heat-b": "grid", "along-p": "along", "along-omega": "along",
                          regimes: "regimes" };
  const provenanceComment = (record) => (record ? `# provenance: ${JSON.stringify(record)}\n` : "");
  const xmlText = (s) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

  function svgWithProvenance(svg, record) {
    if (!record) return svg;
    const meta = '<metadata><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" ' +
      'xmlns:dc="http://purl.org/dc/elements/1.1/"><rdf:Description><dc:description>' +
      xmlText(JSON.stringify(record)) + "</dc:description></rdf:Description></rdf:RDF></metadata>";
    return svg.replace(/^(<svg[^>]*>)/, (open) => open + meta);
  }

  const CRC_TABLE = (() => {
    const t = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      t[n] = c >>> 0;
    }
    return t;
  })();
  function crc32(bytes) {
    let c = 0xffffffff;
    for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  }

  // An iTXt chunk (keyword, no compression, no language) before the PNG's IEND.
  async function pngWithProvenance(blob, record) {
    if (!record) return blob;
    const png = new Uint8Array(await blob.arrayBuffer());
    const enc = new TextEncoder();
    const key = enc.encode("tbsm-provenance"), text = enc.encode(JSON.stringify(record));
    const chunk = new Uint8Array(12 + key.length + 5 + text.length);
    const view = new DataView(chunk.buffer);
    view.setUint32(0, key.length + 5 + text.length);
    chunk.set(enc.encode("iTXt"), 4);
    chunk.set(key, 8);
    chunk.set(text, 8 + key.length + 5);
    view.setUint32(chunk.length - 4, crc32(chunk.subarray(4, chunk.length - 4)));
    const end = png.length - 12;  // IEND: length, type, CRC
    return new Blob([png.subarray(0, end), chunk, png.subarray(end)], { type: "image/png" });
  }

  function tableCsv(found, record) {
    return provenanceComment(record) + equilibriaTable(found);
  }

  function equilibriaTable(found) {
    const keys = COLUMNS.map(([key]) => key);
    return csv(keys, found.points.map((e) => keys.map((k) => (Array.isArray(e[k]) ? e[k].join(" ")
      : k === "stable" ? (e[k] === null ? "undecided" : e[k] ? "yes" : "no") : e[k]))));
  }

  function figureSvg(canvas) {
    const f = canvas._figure;
    const ctx = new SvgContext(f.width, f.height);
    f.render(ctx, f.width, f.height);
    return ctx.toString();
  }

  function downloadFigure(id, kind) {
    const canvas = document.getElementById(id);
    if (!canvas._figure) return;
    const answer = explorer.last[FIGURE_ANSWER[id]], record = answer ? answer.provenance : null;
    if (kind === "svg") {
      return save(`${id}.svg`, new Blob([svgWithProvenance(figureSvg(canvas), record)], { type: "image/svg+xml" }));
    }
    canvas.toBlob(async (blob) => save(`${id}.png`, await pngWithProvenance(blob, record)), "image/png");
  }

  function pageDownload(kind) {
    const along = explorer.last.along, grid = explorer.last.grid;
    if (kind === "panel-csv" && along) save("panel.csv", new Blob([panelCsv(along)], { type: "text/csv" }));
    if (kind === "panel-json" && along) {
      const { seq, ...answer } = along;
      save("panel.json", new Blob([JSON.stringify(answer, null, 1) + "\n"], { type: "application/json" }));
    }
    if (kind === "regimes-json" && explorer.last.regimes) {
      const { seq, values, region_map, raster, ...answer } = explorer.last.regimes;
      save("regimes.json", new Blob([JSON.stringify(answer, null, 1) + "\n"], { type: "application/json" }));
    }
    if (kind === "equilibria-csv" && grid) {
      save("equilibria.csv", new Blob([tableCsv(grid.equilibria, grid.provenance)], { type: "text/csv" }));
    }
  }

  // ------------------------------------------------------------------ Copy as Python
  // The code that rebuilds the record and settings of the page with the package.
  function pythonCode() {
    const num = (v) => (Number.isInteger(v) && Math.abs(v) < 1e16 ? v.toFixed(1) : String(v));
    const fields = FIELDS.map((name) => `    "${name}": ${num(state.params[name])},`).join("\n");
    const work = `engine="${state.engine}", search="${state.search}", epsabs=${num(state.tol)}, epsrel=${num(state.tol)}` +
                 (state.p_min === 0.01 ? "" : `, p_min=${state.p_min}`);
    const a = state.along;
    return [
      "import tbsm",
      "",
      `params = tbsm.Params.from_mapping({\n${fields}\n})`,
      `with tbsm.Work(${work}) as work:`,
      `    grid = tbsm.compute_Omega_data_parallel(${state.n}, params, ${work})`,
      "    equilibria = tbsm.equilibria(params, work)",
      `    along = tbsm.equilibria_along(params, "${a.field}", ${num(a.start)}, ${num(a.stop)}, ${a.num}, work)`,
      "",
    ].join("\n");
  }

  async function copyPython() {
    const code = pythonCode();
    const box = document.getElementById("python");
    box.querySelector("textarea").value = code;
    box.hidden = false;
    let copied = false;
    try { await navigator.clipboard.writeText(code); copied = true; } catch (e) { copied = false; }
    box.querySelector(".note").textContent = copied ? "Copied to the clipboard." :
      "Select the code and copy it (the browser did not allow the page to copy).";
  }

  // ------------------------------------------------------------------ start
  buildControls();
  const ignored = applyHash(location.hash);
  showState();
  saveHash();
  for (const c of document.querySelectorAll(".heatmaps canvas")) {
    c.addEventListener("pointermove", pointerMove);
    c.addEventListener("pointerleave", leave);
    c.addEventListener("pointerdown", pointerDown);
    c.addEventListener("pointerup", pointerUp);
    c.addEventListener("wheel", wheel, { passive: false });
    c.addEventListener("dblclick", () => { explorer.zoom = null; redrawHeat(); });
  }
  document.getElementById("zoom-reset").addEventListener("click", () => { explorer.zoom = null; redrawHeat(); });
  for (const b of document.querySelectorAll("button[data-figure]")) {
    b.addEventListener("click", () => downloadFigure(b.dataset.figure, b.dataset.kind));
  }
  for (const b of document.querySelectorAll("button[data-download]")) {
    b.addEventListener("click", () => pageDownload(b.dataset.download));
  }
  document.getElementById("copy-python").addEventListener("click", copyPython);
  document.getElementById("python-close").addEventListener("click", () => { document.getElementById("python").hidden = true; });
  const headerHeight = () => document.documentElement.style.setProperty(
    "--header", document.querySelector("header").offsetHeight + "px");
  headerHeight();
  let resizeTimer = null;
  window.addEventListener("resize", () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => { headerHeight(); redrawHeat(); redrawAlong(); redrawRegimes(); }, 100);
  });
  // For tests and the benchmark: `redraw(true)` draws all four figures again
  // from the answers, the heatmaps' cell images included.
  const redraw = (fresh) => {
    if (fresh && explorer.last.grid) explorer.last.grid.images = {};
    redrawHeat();
    redrawAlong();
    redrawRegimes();
  };
  Object.assign(explorer, { pythonCode, figureSvg, panelCsv, tableCsv, zoomAt, panBy, cellAt, redraw, refreshRegimes });
  document.getElementById("dl-params").addEventListener("click", () => download("api/params.toml", "params.toml"));
  document.getElementById("dl-npz").addEventListener("click", () => download("api/omega.npz", "omega.npz"));
  document.getElementById("dl-csv").addEventListener("click", () => download("api/omega_grid.csv", "omega_grid.csv"));
  document.getElementById("reset").addEventListener("click", () => {
    Object.assign(state, startState());
    showState();
    changed(null);
  });
  // A link pasted into this tab changes only the fragment, which reloads nothing.
  window.addEventListener("hashchange", () => {
    if (location.hash === encodeHash()) return;
    Object.assign(state, startState());
    applyHash(location.hash);
    showState();
    changed(null);
  });
  refreshGrid(null);
  refreshAlong(null);
  if (ignored.length) {
    const note = document.getElementById("link-note");
    note.textContent = `The link's ${ignored.join(", ")} could not be used; the page starts from the server's values instead.`;
    note.hidden = false;
  }
  performance.mark("tbsm-ready");  // the script has run: controls built, first requests sent
})();
