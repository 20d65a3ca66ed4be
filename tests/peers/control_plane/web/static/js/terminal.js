// Remote terminals (xterm.js) as tabs over the runner's terminal channel.
import { h, clear, toast } from "./dom.js";
import { newId } from "./api.js";
import { lifecycle } from "./store.js";

let xterm = null;
async function loadXterm() {
  if (!xterm) {
    xterm = Promise.all([import("/vendor/xterm/lib/xterm.mjs"), import("/vendor/addon-fit/lib/addon-fit.mjs")])
      .then(([x, f]) => ({ Terminal: x.Terminal, FitAddon: f.FitAddon }))
      .catch((e) => { xterm = null; throw new Error("xterm.js is not installed here (run scripts/install-deps.sh)"); });
  }
  return xterm;
}

const THEME = { background: "#0f1419", foreground: "#e6e1cf", cursor: "#f29718", selectionBackground: "#253340" };

export function terminalView({ channels }) {
  const ch = channels.terminal;
  const tabs = h("div", { class: "term-tabs", role: "tablist" });
  const stage = h("div", { class: "term-stage" });
  const banner = h("div", { class: "channel-banner", role: "status", hidden: true });
  const newButton = h("button", { type: "button", class: "primary small", onclick: () => openSession(), text: "+ New terminal" });
  const el = h("section", { class: "view terminal" }, h("div", { class: "toolbar" }, tabs, newButton), banner, stage);
  const sessions = new Map(); // session id -> {tab, box, term, fit, state}
  let active = null;
  let count = 0;
  let dropped = null; // when the runner's channel last dropped

  function setBanner(text, kind) {
    banner.hidden = !text;
    banner.textContent = text || "";
    banner.className = `channel-banner ${kind || ""}`;
  }

  function updateBanner() {
    if (!ch.consoleConnected) setBanner("The connection to the console is lost; reconnecting…", "bad");
    else if (!ch.runnerConnected && dropped) setBanner(`The runner's terminal channel dropped at ${dropped}. Its shells have ended; waiting for the runner to reconnect…`, "bad");
    else if (!ch.runnerConnected) setBanner("The runner's terminal channel is not connected. Start the runner with --enable-terminal; terminals open once it connects.", "warn");
    else if (dropped) setBanner(`The runner's terminal channel dropped at ${dropped} and has reconnected: the shells open then have ended. Open a new terminal to go on.`, "warn");
    else setBanner("");
    newButton.disabled = !ch.runnerConnected;
  }

  function select(id) {
    active = id;
    for (const [sid, s] of sessions) {
      const on = sid === id;
      s.box.hidden = !on;
      s.tab.classList.toggle("active", on);
      s.tab.setAttribute("aria-selected", String(on));
    }
    const s = sessions.get(id);
    if (s) { fitSession(s); s.term.focus(); }
  }

  function fitSession(s) {
    if (s.box.hidden || !el.isConnected || el.hidden) return;
    s.fit.fit();
    const { cols, rows } = s.term;
    if (s.state === "ready" && (cols !== s.cols || rows !== s.rows)) {
      s.cols = cols; s.rows = rows;
      ch.sendJSON({ type: "resize", session_id: s.id, cols, rows });
    }
  }

  function setState(s, state, note) {
    s.state = state;
    if (state !== "ready" && state !== "opening") { s.term.options.cursorBlink = false; s.term.options.disableStdin = true; }
    s.tab.dataset.state = state;
    s.label.textContent = `${s.title}${note ? ` · ${note}` : ""}`;
  }

  async function openSession() {
    dropped = null;
    updateBanner();
    let lib;
    try { lib = await loadXterm(); } catch (e) { toast(e.message); return; }
    if (!ch.runnerConnected) { toast("The runner's terminal channel is not connected."); return; }
    count += 1;
    const id = newId("term");
    const term = new lib.Terminal({ cursorBlink: true, fontSize: 14, fontFamily: '"DejaVu Sans Mono", "Cascadia Mono", Consolas, monospace', theme: THEME, scrollback: 5000 });
    const fit = new lib.FitAddon();
    term.loadAddon(fit);
    const box = h("div", { class: "term-box", dataset: { session: id } });
    const label = h("span", {});
    const closeButton = h("button", { type: "button", class: "link", "aria-label": "Close terminal", text: "×" });
    const tab = h("div", { class: "term-tab", role: "tab", tabindex: 0, dataset: { session: id } }, label, closeButton);
    const s = { id, term, fit, box, tab, label, title: `Shell ${count}`, state: "opening", cols: 0, rows: 0 };
    sessions.set(id, s);
    tab.addEventListener("click", () => select(id));
    tab.addEventListener("keydown", (ev) => { if (ev.key === "Enter" || ev.key === " ") { ev.preventDefault(); select(id); } });
    closeButton.addEventListener("click", (ev) => { ev.stopPropagation(); closeSession(s); });
    tabs.append(tab);
    const placeholder = stage.querySelector(".term-empty");
    if (placeholder) placeholder.remove();
    stage.append(box);
    term.open(box);
    setState(s, "opening", "starting…");
    select(id);
    fit.fit();
    s.cols = term.cols; s.rows = term.rows;
    term.onData((data) => { if (s.state === "ready") ch.sendBinary(id, data); });
    term.onBinary((data) => { if (s.state === "ready") ch.sendBinary(id, Uint8Array.from(data, (c) => c.charCodeAt(0))); });
    ch.sendJSON({ type: "open", session_id: id, cols: term.cols, rows: term.rows });
  }

  function closeSession(s) {
    if (s.state === "ready" || s.state === "opening") ch.sendJSON({ type: "close", session_id: s.id });
    s.term.dispose();
    s.box.remove(); s.tab.remove();
    sessions.delete(s.id);
    if (active === s.id) { const next = [...sessions.keys()].pop(); if (next) select(next); else active = null; }
  }

  function endAll(reason) {
    for (const s of sessions.values()) {
      if (s.state === "ready" || s.state === "opening") {
        setState(s, "ended", "disconnected");
        s.term.write(`\r\n\x1b[1;31m[${reason}]\x1b[0m\r\n`);
      }
    }
  }

  ch.listen((ev) => {
    if (ev.kind === "binary") {
      const s = sessions.get(ev.id);
      if (s) s.term.write(ev.payload);
    } else if (ev.kind === "text") {
      const m = ev.message;
      const s = sessions.get(m.session_id) || (m.request && sessions.get(m.request.session_id));
      if (!s) return;
      if (m.type === "ready") { setState(s, "ready"); fitSession(s); }
      else if (m.type === "exit") {
        setState(s, "exited", `exit ${m.code}`);
        s.term.write(`\r\n\x1b[1;33m[process exited with code ${m.code}]\x1b[0m\r\n`);
      } else if (m.type === "error") {
        setState(s, "failed", "failed");
        s.term.write(`\r\n\x1b[1;31m[the runner refused the terminal: ${m.message}]\x1b[0m\r\n`);
      } else if (m.type === "console_error") {
        setState(s, "failed", "failed");
        s.term.write(`\r\n\x1b[1;31m[${m.message}]\x1b[0m\r\n`);
      }
    } else if (ev.kind === "status") {
      if (!ev.connected) {
        if ([...sessions.values()].some((s) => s.state === "ready" || s.state === "opening")) dropped = new Date().toLocaleTimeString([], { hour12: false });
        endAll("the terminal channel dropped: the runner ended this shell");
      }
      updateBanner();
    } else if (ev.kind === "console") {
      if (!ev.connected) endAll("the connection to the console was lost");
      updateBanner();
    }
  });

  const observer = new ResizeObserver(() => { const s = sessions.get(active); if (s) fitSession(s); });
  observer.observe(stage);
  const view = lifecycle(() => {
    updateBanner();
    if (!sessions.size) clear(stage, h("div", { class: "empty term-empty", text: "No terminal open. “+ New terminal” starts a shell in the runner's working directory." }));
    const s = sessions.get(active);
    if (s) requestAnimationFrame(() => { fitSession(s); s.term.focus(); });
  });
  return Object.assign(view, { el });
}
