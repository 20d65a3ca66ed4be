// A chat with one agent: messages with attachments, the turn's live events, the reply, usage, finish.
import { h, clear, fmtBytes, fmtTime, toast } from "./dom.js";
import { getJSON, postJSON } from "./api.js";
import { agentById, lifecycle, onAgents } from "./store.js";

const MAX_ATTACHMENT = 64 << 20;

function usageText(u) {
  if (!u) return "";
  const parts = [];
  if (u.input_tokens !== undefined) parts.push(`${u.input_tokens} in`);
  if (u.output_tokens !== undefined) parts.push(`${u.output_tokens} out`);
  if (u.cache_read_input_tokens) parts.push(`${u.cache_read_input_tokens} cached`);
  if (u.total_cost_usd !== undefined) parts.push(`$${Number(u.total_cost_usd).toFixed(4)}`);
  return parts.length ? `${parts.join(" · ")} tokens` : JSON.stringify(u);
}

function toolSummary(body) {
  const name = body.name || body.tool || "tool";
  const phase = body.phase || body.status || "";
  const took = body.duration_ms !== undefined && body.duration_ms !== null ? ` · ${body.duration_ms} ms` : "";
  return { name, phase, took };
}

function entryElement(e) {
  switch (e.type) {
    case "user":
      return h("div", { class: "msg user", dataset: { key: e.key } },
        h("div", { class: "bubble" }, h("div", { class: "text", text: e.text || "(no text)" }),
          e.attachments.length ? h("ul", { class: "attachments" }, e.attachments.map((a) =>
            h("li", {}, h("span", { class: "clip", "aria-hidden": "true" }), h("span", { text: a.filename || "attachment" }), h("span", { class: "sub", text: ` ${fmtBytes(a.size)}${a.downloads ? " · fetched by the runner" : ""}` })))) : null),
        h("div", { class: "meta", text: `${fmtTime(e.at)} · ${{ pending: "waiting for the runner", delivered: "delivered", done: "done" }[e.status] || e.status}` }));
    case "turn":
      return h("div", { class: "event turn", dataset: { key: e.key } }, h("span", { class: "rule" }), h("span", { class: "mono", text: `turn ${e.turn_id} started · ${fmtTime(e.at)}` }), h("span", { class: "rule" }));
    case "assistant":
      return h("div", { class: "event assistant", dataset: { key: e.key } }, h("span", { class: "label", text: "assistant" }), h("span", { class: "text", text: e.body.content || "" }));
    case "tool": {
      const t = toolSummary(e.body);
      const detail = e.body.detail || e.body.input_preview || e.body.output_preview || "";
      return h("details", { class: "event tool", dataset: { key: e.key } },
        h("summary", {}, h("span", { class: "label", text: "tool" }), h("strong", { text: t.name }), " ", h("span", { class: "sub", text: `${t.phase}${t.took}` }),
          detail ? h("span", { class: "preview", text: String(detail).split("\n")[0] }) : null),
        h("pre", { class: "json", text: JSON.stringify(e.body, null, 2) }));
    }
    case "compact":
      return h("div", { class: "event compact", dataset: { key: e.key } }, h("span", { class: "label", text: "compact" }), h("span", { class: "text", text: "context compacted" }), h("span", { class: "sub", text: JSON.stringify(e.body) }));
    case "reply":
      return h("div", { class: `msg agent${e.error ? " failed" : ""}`, dataset: { key: e.key } },
        h("div", { class: "bubble" }, h("div", { class: "text", text: e.text })),
        h("div", { class: "meta", text: `${fmtTime(e.at)} · ${e.error ? "error notice" : "reply"}` }));
    case "usage":
      return h("div", { class: "event usage", dataset: { key: e.key } }, h("span", { class: "label", text: "usage" }), h("span", { text: usageText(e.usage) }));
    case "finish":
      return h("div", { class: `event finish ${e.status === "succeeded" ? "ok" : "bad"}`, dataset: { key: e.key } },
        h("span", { class: "label", text: "finish" }),
        h("span", { text: `turn ${e.status} in ${e.took.toFixed(1)} s` }),
        e.error ? h("span", { class: "error-text", text: e.error }) : null);
    default:
      return h("div", { class: "event", dataset: { key: e.key }, text: JSON.stringify(e) });
  }
}

export function chatView({ agentId }) {
  const log = h("div", { class: "chat-log", role: "log", "aria-live": "polite" });
  const empty = h("div", { class: "empty chat-empty", text: "No message yet. Write to the agent below; its live events and reply appear here as the turn runs." });
  const text = h("textarea", { rows: 2, placeholder: "Message the agent…  (Enter sends, Shift+Enter adds a line)", "aria-label": "Message" });
  const chips = h("ul", { class: "chips pending-attachments" });
  const fileInput = h("input", { type: "file", multiple: true, hidden: true, "aria-label": "Attach files" });
  const sendButton = h("button", { type: "submit", class: "primary", text: "Send" });
  const form = h("form", { class: "composer" },
    chips,
    h("div", { class: "composer-row" },
      h("button", { type: "button", title: "Attach files (or drop them here)", onclick: () => fileInput.click(), text: "Attach…" }),
      text, sendButton, fileInput));
  const working = h("div", { class: "working", role: "status", hidden: true });
  const hint = h("div", { class: "composer-hint", hidden: true });
  form.prepend(hint);
  const el = h("section", { class: "view chat" }, h("div", { class: "chat-scroll" }, empty, log, working), form);
  const attachments = [];
  const shown = new Map(); // key -> [signature, element]
  let known = null;
  let timer = null;

  function renderChips() {
    clear(chips, attachments.map((f, i) => h("li", { class: "chip" }, h("span", { text: `${f.name} · ${fmtBytes(f.size)}` }),
      h("button", { type: "button", class: "link", "aria-label": `Remove ${f.name}`, onclick: () => { attachments.splice(i, 1); renderChips(); }, text: "×" }))));
  }
  function addFiles(files) {
    for (const f of files) {
      if (f.size > MAX_ATTACHMENT) toast(`${f.name} is larger than ${fmtBytes(MAX_ATTACHMENT)}`);
      else attachments.push(f);
    }
    renderChips();
  }
  fileInput.addEventListener("change", () => { addFiles(fileInput.files); fileInput.value = ""; });
  el.addEventListener("dragover", (ev) => { ev.preventDefault(); el.classList.add("dropping"); });
  el.addEventListener("dragleave", (ev) => { if (ev.target === el) el.classList.remove("dropping"); });
  el.addEventListener("drop", (ev) => { ev.preventDefault(); el.classList.remove("dropping"); addFiles(ev.dataTransfer.files); });
  text.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && !ev.shiftKey && !ev.isComposing) { ev.preventDefault(); form.requestSubmit(); }
  });
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const body = text.value;
    if (!body.trim() && !attachments.length) return;
    sendButton.disabled = true;
    try {
      const files = await Promise.all(attachments.map(async (f) => ({ filename: f.name, content_type: f.type || "application/octet-stream",
                                                                      content_base64: await base64Of(f) })));
      await postJSON("/console/api/messages", { agent: agentId, text: body, attachments: files });
      text.value = "";
      attachments.length = 0;
      renderChips();
      refresh();
    } catch (e) { toast(`Could not send the message: ${e.message}`); }
    finally { sendButton.disabled = false; text.focus(); }
  });

  async function refresh() {
    clearTimeout(timer);
    try {
      const data = await getJSON("/console/api/chat", { agent: agentId, known });
      if (data.entries) { known = data.version; render(data.entries); }
    } catch { /* the header shows the control plane as unreachable */ }
    if (view.visible) timer = setTimeout(refresh, 400);
  }

  function render(entries) {
    const scroller = el.querySelector(".chat-scroll");
    const atBottom = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 40;
    empty.hidden = entries.length > 0;
    let previous = null;
    for (const e of entries) {
      const sig = JSON.stringify(e);
      let item = shown.get(e.key);
      if (!item || item[0] !== sig) {
        const node = entryElement(e);
        if (item) item[1].replaceWith(node);
        item = [sig, node];
        shown.set(e.key, item);
      }
      const node = item[1];
      if (previous ? previous.nextSibling !== node : log.firstChild !== node) {
        if (previous) previous.after(node); else log.prepend(node);
      }
      previous = node;
    }
    if (atBottom) scroller.scrollTop = scroller.scrollHeight;
  }

  function renderAgent() {
    const a = agentById(agentId);
    if (!a) return;
    working.hidden = !a.turn;
    working.textContent = a.turn ? `${a.name} is working on turn ${a.turn}…` : "";
    const beat = a.runner && a.runner.last_heartbeat;
    const away = !a.lease.held ? "No runner holds this agent's lease: messages wait in its inbox until one does."
      : beat && beat.status === "stopped" ? "The runner's session is stopped (paused or draining): messages wait until it starts again." : "";
    hint.hidden = !away;
    hint.textContent = away;
  }
  onAgents(() => view.visible && renderAgent());

  const view = lifecycle(() => { refresh(); renderAgent(); text.focus(); }, () => clearTimeout(timer));
  return Object.assign(view, { el });
}

function base64Of(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ""));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}
