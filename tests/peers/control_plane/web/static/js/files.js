// The workspace as a file tree: list, download, upload by drag and drop, delete.
import { h, clear, fmtBytes, fmtDate, toast, badge } from "./dom.js";
import { newId } from "./api.js";
import { lifecycle, singleFlight } from "./store.js";

const CHUNK = 1 << 20; // upload data messages stay well below the runner's 8 MiB limit

function runnerError(e) {
  return e.code ? `${e.message} (${e.code})` : e.message;
}

export function filesView({ channels }) {
  const ws = channels.files;
  const crumbs = h("nav", { class: "crumbs", "aria-label": "Path" });
  const rows = h("tbody");
  const status = h("div", { class: "channel-note" });
  const errorBox = h("div", { class: "error-banner", role: "alert", hidden: true });
  const progress = h("ul", { class: "transfers" });
  const fileInput = h("input", { type: "file", multiple: true, hidden: true, "aria-label": "Upload files", class: "upload-input" });
  const drop = h("div", { class: "dropzone", text: "Drop files here to upload them into this folder" });
  const el = h("section", { class: "view files" },
    h("div", { class: "toolbar" }, crumbs,
      h("span", { class: "spacer" }),
      h("button", { type: "button", onclick: () => load(path), text: "Refresh" }),
      h("button", { type: "button", class: "primary", onclick: () => fileInput.click(), text: "Upload…" }), fileInput),
    status, errorBox, progress,
    h("div", { class: "card table-card" },
      h("table", { class: "grid files-table" },
        h("thead", {}, h("tr", {}, ["Name", "Size", "Modified", ""].map((t) => h("th", { text: t })))),
        rows)),
    drop);
  let path = "/";

  function showError(text) {
    errorBox.hidden = !text;
    errorBox.textContent = text ? `The runner answered: ${text}` : "";
  }

  function renderCrumbs() {
    const parts = path.split("/").filter(Boolean);
    clear(crumbs, h("a", { href: "#", onclick: (ev) => { ev.preventDefault(); load("/"); }, text: "workspace" }),
      parts.map((p, i) => [h("span", { class: "sep", text: "/" }),
        h("a", { href: "#", onclick: (ev) => { ev.preventDefault(); load("/" + parts.slice(0, i + 1).join("/")); }, text: p })]));
  }

  const list = singleFlight(async () => {
    renderCrumbs();
    if (!channels.workspace.runnerConnected) {
      clear(rows, h("tr", {}, h("td", { colspan: 4, class: "empty", text: "The runner's workspace channel is not connected (start the runner with --enable-workspace)." })));
      return;
    }
    try {
      const res = await ws.request({ type: "list", path });
      showError("");
      const entries = (res.entries || []).slice().sort((a, b) => (b.is_dir - a.is_dir) || a.name.localeCompare(b.name));
      clear(rows);
      if (path !== "/") rows.append(h("tr", {}, h("td", { colspan: 4 }, h("a", { href: "#", class: "dir up", onclick: (ev) => { ev.preventDefault(); load(path.split("/").slice(0, -1).join("/") || "/"); }, text: ".." }))));
      if (!entries.length) rows.append(h("tr", {}, h("td", { colspan: 4, class: "empty", text: "This folder is empty." })));
      for (const e of entries) rows.append(entryRow(e));
      clear(status, badge("connected", "good"), h("span", { class: "mono sub", text: res.root || "" }), res.git_root ? badge("git repository", "info") : null);
    } catch (e) { showError(runnerError(e)); }
  });
  function load(target) { path = target; return list(); }

  function entryRow(e) {
    const name = e.is_dir
      ? h("a", { href: "#", class: "dir", onclick: (ev) => { ev.preventDefault(); load(e.path); }, text: `${e.name}/` })
      : h("span", { class: e.is_symlink ? "file link" : "file", text: e.is_symlink ? `${e.name} →` : e.name });
    return h("tr", { dataset: { path: e.path, name: e.name } },
      h("td", {}, name),
      h("td", { class: "num", text: e.is_dir ? "" : fmtBytes(e.size) }),
      h("td", { text: fmtDate(e.modified_at) }),
      h("td", { class: "actions" },
        e.is_dir ? null : h("button", { type: "button", class: "small", dataset: { action: "download" }, onclick: () => download(e), text: "Download" }),
        h("button", { type: "button", class: "small danger", dataset: { action: "delete" }, onclick: () => remove(e), text: "Delete" })));
  }

  async function download(e) {
    const chunks = [];
    let got = 0;
    const item = h("li", { text: `Downloading ${e.name}…` });
    progress.append(item);
    try {
      await ws.request({ type: "read", path: e.path }, { onBinary: (p) => { chunks.push(p.slice()); got += p.length; item.textContent = `Downloading ${e.name}… ${fmtBytes(got)}`; } });
      const url = URL.createObjectURL(new Blob(chunks));
      const a = h("a", { href: url, download: e.name, hidden: true });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
      item.remove();
      toast(`Downloaded ${e.name} (${fmtBytes(got)})`, "info");
      showError("");
    } catch (err) { item.remove(); showError(runnerError(err)); }
  }

  async function remove(e) {
    if (!confirm(`Delete ${e.path}${e.is_dir ? " and everything in it" : ""}?`)) return;
    try {
      await ws.request({ type: "delete", path: e.path, ...(e.is_dir ? { recursive: true } : {}) });
      toast(`Deleted ${e.name}`, "info");
      await load(path);
    } catch (err) { showError(runnerError(err)); }
  }

  async function upload(files) {
    for (const f of files) {
      const target = `${path === "/" ? "" : path}/${f.name}`;
      const item = h("li", { text: `Uploading ${f.name}…` });
      progress.append(item);
      const id = newId("write");
      try {
        await ws.request({ type: "write", id, path: target });
        for (let at = 0; at < f.size; at += CHUNK) {
          const piece = new Uint8Array(await f.slice(at, at + CHUNK).arrayBuffer());
          if (!channels.workspace.sendBinary(id, piece)) throw new Error("the connection to the console was lost");
          item.textContent = `Uploading ${f.name}… ${fmtBytes(Math.min(f.size, at + CHUNK))} of ${fmtBytes(f.size)}`;
        }
        await ws.request({ type: "write_end", id });
        toast(`Uploaded ${f.name}`, "info");
        showError("");
      } catch (err) {
        channels.workspace.sendJSON({ type: "cancel", id });
        showError(runnerError(err));
      } finally { item.remove(); }
    }
    await load(path);
  }

  fileInput.addEventListener("change", () => { upload([...fileInput.files]); fileInput.value = ""; });
  for (const target of [el]) {
    target.addEventListener("dragover", (ev) => { ev.preventDefault(); el.classList.add("dropping"); });
    target.addEventListener("dragleave", (ev) => { if (!el.contains(ev.relatedTarget)) el.classList.remove("dropping"); });
    target.addEventListener("drop", (ev) => { ev.preventDefault(); el.classList.remove("dropping"); if (ev.dataTransfer.files.length) upload([...ev.dataTransfer.files]); });
  }
  channels.workspace.listen((ev) => {
    if (ev.kind === "status" && view.visible) {
      if (ev.connected) load(path);
      else { clear(status, badge("workspace channel dropped", "bad")); showError(""); }
    }
  });

  const view = lifecycle(() => load(path));
  return Object.assign(view, { el });
}
