// tbsm explore: the page's controls, requests and drawings.
//
// Every control changes `state`; on release (a slider's "change", a text
// box's Enter or blur, a choice) the page writes the state into the URL's
// fragment and asks the server for the views.  Each request carries a
// number; the server cancels an older request of this page when a newer
// one arrives, and the page draws only the answer to its newest request,
// so the pictures always show the latest settings.
"use strict";
(function () {
  const CONTROLS = JSON.parse(document.getElementById("controls-data").textContent);
  const TOKEN = new URLSearchParams(location.search).get("token") || "";
  const SESSION = Array.from(crypto.getRandomValues(new Uint8Array(16)),
                             (b) => b.toString(16).padStart(2, "0")).join("");
  const FIELDS = CONTROLS.groups.flatMap((g) => g.fields);
  const SETTINGS = ["n", "engine", "search", "tol"];
  const ALONG = ["field", "start", "stop", "num"];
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
  const explorer = window.tbsmExplore = { state, last: { grid: null, along: null }, log: [], pending: 0 };
  const latest = { grid: 0, along: 0 };
  let seqCounter = 0;

  // ------------------------------------------------------------------ state and URL
  function startState() {
    const s = { params: {}, along: { ...CONTROLS.along } };
    for (const name of FIELDS) s.params[name] = CONTROLS.fields[name].value;
    Object.assign(s, CONTROLS.settings);
    return s;
  }

  function encodeHash() {
    const q = new URLSearchParams();
    for (const k of SETTINGS) q.set(k, String(state[k]));
    for (const name of FIELDS) q.set(name, String(state.params[name]));
    for (const k of ALONG) q.set("along_" + k, String(state.along[k]));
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
      else if (key === "engine" && CONTROLS.engines.includes(text)) state.engine = text;
      else if (key === "search" && CONTROLS.searches.includes(text)) state.search = text;
      else if (key === "along_field" && FIELDS.includes(text)) state.along.field = text;
      else if (["along_start", "along_stop"].includes(key) && ok) state.along[key.slice(6)] = number;
      else if (key === "along_num" && ok && Number.isInteger(number)) state.along.num = number;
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
    slide.addEventListener("input", () => { box.value = String(sliderValue(spec, +slide.value)); });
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
      Object.assign(state.along, { field: sel.value, start: spec.lo, stop: spec.hi });
      changedAlong("field");
    });
    along.append(el("label", { text: "field " }, sel));
    for (const [key, tip] of [["start", "first value"], ["stop", "last value"],
                              ["num", `number of values, 2 to ${CONTROLS.limits.max_along_num}`]]) {
      const box = el("input", { type: "text", id: "along-" + key, title: tip, inputmode: "decimal" });
      box.addEventListener("change", () => {
        const v = parseNumber(box.value);
        const ok = key === "num" ? Number.isInteger(v) && v >= 2 && v <= CONTROLS.limits.max_along_num
                                 : Number.isFinite(v);
        if (!ok) {
          box.classList.add("invalid");
          showAlongError(`${key}: "${box.value}" is not ${key === "num" ? "an integer from 2 to " + CONTROLS.limits.max_along_num : "a finite number"}`);
          return;
        }
        state.along[key] = v;
        changedAlong(key);
      });
      along.append(el("label", { text: key + " " }, box));
    }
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
    for (const k of ["start", "stop", "num"]) document.getElementById("along-" + k).value = String(state.along[k]);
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
  function showError(control, message, chain) {
    const box = control && document.getElementById("err-" + control);
    const target = box || document.getElementById("banner");
    target.textContent = message;
    if (chain && chain.length) target.append(el("div", { class: "chain", text: chain.join("\n") }));
    target.hidden = false;
    if (box) {
      const details = box.closest("details");
      if (details) details.open = true;
    }
  }

  function showAlongError(message, chain) {
    const box = document.getElementById("err-along");
    if (!message) { box.hidden = true; box.textContent = ""; return; }
    box.textContent = message;
    if (chain && chain.length) box.append(el("div", { class: "chain", text: chain.join("\n") }));
    box.hidden = false;
  }

  function banner(message) {
    const b = document.getElementById("banner");
    b.hidden = !message;
    b.textContent = message || "";
  }

  // ------------------------------------------------------------------ requests
  function requestBody(control, extra = {}) {
    return { session: SESSION, seq: ++seqCounter, params: state.params, n: state.n, engine: state.engine,
             search: state.search, tol: state.tol, changed: control || null, ...extra };
  }

  async function post(path, body) {
    let response;
    try {
      response = await fetch(path, { method: "POST", body: JSON.stringify(body),
                                     headers: { "Content-Type": "application/json", "X-Tbsm-Token": TOKEN } });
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
    if (data.changed) return data.changed;
    if (data.outside && data.outside.length) return data.outside[0].field;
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
      showError(where, `The library could not evaluate these settings (${data.function}, status ${data.status}); ` +
                       "the report chain, innermost first:", data.chain.concat(outside.length ? ["", ...outside] : []));
      if (where) banner(`The library could not evaluate these settings: the report chain is next to ${where}. ` +
                        "The pictures show the last settings it could evaluate.");
    } else if (data.outcome === "invalid") {
      showError(data.control, data.message);
      if (data.control) banner(`The server refused ${data.control}: ${data.message}`);
    } else {
      banner(data.message || `the server answered ${status}`);
    }
  }

  async function refreshAlong(control) {
    const a = state.along;
    const body = requestBody(control, { field: a.field, start: a.start, stop: a.stop, num: a.num });
    latest.along = body.seq;
    explorer.pending++;
    const { status, data } = await post("api/along", body);
    explorer.pending--;
    explorer.log.push({ kind: "along", seq: body.seq, outcome: data.outcome, status });
    if (body.seq !== latest.along) return;
    const charts = document.querySelectorAll(".along-charts canvas");
    try {
      if (data.outcome === "ok") {
        showAlongError(null);
        drawAlong(body, data);
        if (!data.points.length && data.failures.length) {
          showAlongError(`The library could not evaluate ${data.field} from ${fmt(data.values[0])} to ` +
                         `${fmt(data.values[data.values.length - 1])}; the report chain at ${fmt(data.failures[0].value)}:`,
                         data.failures[0].chain);
        }
        charts.forEach((c) => c.classList.remove("stale"));
      } else if (data.outcome !== "superseded") {
        charts.forEach((c) => c.classList.add("stale"));
        showAlongError(data.message || "the panel could not be computed");
      }
    } catch (e) {
      showAlongError("The page could not draw this answer: " + e);
    }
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
    const blob = await response.blob();
    const link = el("a", { href: URL.createObjectURL(blob), download: name });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }

  async function postRaw(path) {
    try {
      const response = await fetch(path, { method: "POST", body: JSON.stringify(requestBody(null)),
                                           headers: { "Content-Type": "application/json", "X-Tbsm-Token": TOKEN } });
      if (response.ok) return { response };
      let data = null;
      try { data = await response.json(); } catch (e) { data = { message: `the server answered ${response.status}` }; }
      return { response, data };
    } catch (e) {
      return { response: null, data: null };
    }
  }

  // ------------------------------------------------------------------ drawing
  function setupCanvas(canvas, width, height) {
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    canvas.style.width = width + "px";
    canvas.style.height = height + "px";
    const ctx = canvas.getContext("2d");
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);
    ctx.font = "12px system-ui, 'DejaVu Sans', sans-serif";
    return ctx;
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

  function star(ctx, x, y, r) {
    ctx.beginPath();
    for (let k = 0; k < 10; k++) {
      const a = -Math.PI / 2 + k * Math.PI / 5;
      const rr = k % 2 ? r * 0.45 : r;
      ctx.lineTo(x + rr * Math.cos(a), y + rr * Math.sin(a));
    }
    ctx.closePath();
    ctx.fillStyle = RED;
    ctx.fill();
    ctx.lineWidth = 1;
    ctx.strokeStyle = "#000";
    ctx.stroke();
  }

  function axes(ctx, box, xr, yr, xlabel, ylabel, xticks, yticks) {
    const { L, T, W, H } = box;
    ctx.strokeStyle = "#333";
    ctx.lineWidth = 1;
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

  // Omega over (p_A, p_B): omega[i * n + j] belongs to p_A = p_i (x) and p_B = p_j (y).
  function drawHeat(canvas, grid, which) {
    const width = 470, height = 440;
    const ctx = setupCanvas(canvas, width, height);
    const { n, p } = grid;
    const omega = which === "a" ? grid.omega_a : grid.omega_b;
    let lo = Infinity, hi = -Infinity;
    for (const v of omega) if (Number.isFinite(v)) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
    const box = { L: 62, T: 30, W: 330, H: 330 };
    const h = n > 1 ? (p[n - 1] - p[0]) / (n - 1) : 1;
    const er = [p[0] - h / 2, p[n - 1] + h / 2];
    const X = (pa) => box.L + (pa - er[0]) / (er[1] - er[0]) * box.W;
    const Y = (pb) => box.T + box.H - (pb - er[0]) / (er[1] - er[0]) * box.H;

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
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(off, box.L, box.T, box.W, box.H);

    const ticks = [0, 0.2, 0.4, 0.6, 0.8, 1.0].filter((t) => t >= er[0] && t <= er[1]);
    axes(ctx, box, er, er, "bank A relative probability p_A", "bank B relative probability p_B", ticks, ticks);
    ctx.font = "600 13px system-ui, 'DejaVu Sans', sans-serif";
    ctx.textAlign = "center";
    ctx.textBaseline = "alphabetic";
    ctx.fillText(`Bank ${which.toUpperCase()} objective \u03a9_${which.toUpperCase()}(p_A, p_B)`, box.L + box.W / 2, 20);
    ctx.font = "12px system-ui, 'DejaVu Sans', sans-serif";

    // Best responses: bank A's row for each column, bank B's column for each row.
    ctx.save();
    ctx.beginPath();
    ctx.rect(box.L, box.T, box.W, box.H);
    ctx.clip();
    const curveA = [], curveB = [];
    grid.best_response_a.forEach((i, j) => { if (i >= 0) curveA.push([X(p[i]), Y(p[j])]); });
    grid.best_response_b.forEach((j, i) => { if (j >= 0) curveB.push([X(p[i]), Y(p[j])]); });
    const line = (pts, colourOf, width, dash) => {
      ctx.beginPath();
      pts.forEach(([x, y], k) => (k ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
      ctx.strokeStyle = colourOf; ctx.lineWidth = width; ctx.setLineDash(dash); ctx.stroke();
      ctx.setLineDash([]);
    };
    line(curveA, "#000", 4, []);
    line(curveA, "#fff", 2, []);
    line(curveB, ORANGE, 2.2, [7, 4]);
    ctx.restore();
    for (const e of grid.equilibria.points) star(ctx, X(e.pa), Y(e.pb), 10);

    // Colour bar.
    const bar = { L: box.L + box.W + 16, T: box.T, W: 14, H: box.H };
    for (let k = 0; k < bar.H; k++) {
      const c = colour(1 - k / (bar.H - 1));
      ctx.fillStyle = `rgb(${c[0]},${c[1]},${c[2]})`;
      ctx.fillRect(bar.L, bar.T + k, bar.W, 1);
    }
    ctx.strokeStyle = "#333";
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
    canvas.dataset.n = n;
    canvas.dataset.lo = lo;
    canvas.dataset.hi = hi;
    canvas._grid = { grid, omega, box, er };
  }

  function drawGrid(body, data) {
    const grid = { n: data.n, p: decode(data.p), omega_a: decode(data.omega_a), omega_b: decode(data.omega_b),
                   best_response_a: data.best_response_a, best_response_b: data.best_response_b,
                   equilibria: data.equilibria, seq: body.seq, settings: body };
    explorer.last.grid = grid;
    for (const which of ["a", "b"]) {
      const canvas = document.getElementById("heat-" + which);
      drawHeat(canvas, grid, which);
      canvas.dataset.seq = body.seq;
    }
    drawTable(grid.equilibria);
  }

  const COLUMNS = [["pa", "p_A"], ["pb", "p_B"], ["ka", "k_A"], ["kb", "k_B"], ["omega_a", "\u03a9_A"],
                   ["omega_b", "\u03a9_B"], ["regret_a", "regret A"], ["regret_b", "regret B"],
                   ["stable", "stable"], ["flags", "flags"]];

  function drawTable(found) {
    const points = found.points;
    const cols = COLUMNS.filter(([key]) => points.some((e) => key in e));
    const table = document.getElementById("eq-table");
    document.getElementById("eq-method").textContent = found.method || "";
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

  function drawSeries(canvas, data, keys, ylabel, fixedRange) {
    const width = 470, height = 300;
    const ctx = setupCanvas(canvas, width, height);
    const box = { L: 62, T: 14, W: 380, H: 230 };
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
    canvas.dataset.points = data.points.length;
  }

  function drawAlong(body, data) {
    explorer.last.along = Object.assign({ seq: body.seq }, data);
    drawSeries(document.getElementById("along-p"), data, ["pa", "pb"], "equilibrium p", [-0.04, 1.04]);
    drawSeries(document.getElementById("along-omega"), data, ["omega_a", "omega_b"], "objective at the equilibrium");
    const notes = [data.method ? `Equilibria: ${data.method}.` : ""];
    if (data.points.some((e) => "branch" in e)) {
      notes.push("Lines join a branch: solid where stable, dashed where unstable, dotted where undecided.");
    }
    if (data.boundaries && data.boundaries.length) {
      notes.push(`The equilibria change at ${data.field} = ` +
                 data.boundaries.map((b) => typeof b === "number" ? fmt(b, 8) :
                                     fmt(b.value, 8) + (b.change ? ` (${b.change})` : "")).join(", ") + ".");
    }
    if (data.failures.length) {
      notes.push(`Not evaluated at ${data.field} = ${data.failures.map((f) => fmt(f.value, 6)).join(", ")} ` +
                 `(last report: ${data.failures[0].chain.slice(-1)[0] || "none"}).`);
    }
    document.getElementById("along-note").textContent = notes.filter(Boolean).join(" ");
  }

  function hover(event) {
    const canvas = event.currentTarget;
    const g = canvas._grid;
    const out = document.getElementById("readout");
    if (!g) return;
    const r = canvas.getBoundingClientRect();
    const x = event.clientX - r.left, y = event.clientY - r.top;
    const { box, er, grid, omega } = g;
    const pa = er[0] + (x - box.L) / box.W * (er[1] - er[0]);
    const pb = er[0] + (box.T + box.H - y) / box.H * (er[1] - er[0]);
    const n = grid.n;
    const i = Math.round((pa - grid.p[0]) / ((grid.p[n - 1] - grid.p[0]) / (n - 1)));
    const j = Math.round((pb - grid.p[0]) / ((grid.p[n - 1] - grid.p[0]) / (n - 1)));
    if (i < 0 || j < 0 || i >= n || j >= n) { out.textContent = ""; return; }
    const which = canvas.id === "heat-a" ? "A" : "B";
    out.textContent = `p_A = ${fmt(grid.p[i], 4)}, p_B = ${fmt(grid.p[j], 4)}: \u03a9_${which} = ${fmt(omega[i * n + j], 8)}`;
  }

  // ------------------------------------------------------------------ start
  buildControls();
  const ignored = applyHash(location.hash);
  showState();
  saveHash();
  for (const c of document.querySelectorAll(".heatmaps canvas")) c.addEventListener("mousemove", hover);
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
})();
