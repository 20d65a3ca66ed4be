// Git views over the workspace channel: status, paged working-tree diffs, history and commit diffs.
import { h, clear, fmtDate, badge } from "./dom.js";
import { lifecycle, singleFlight } from "./store.js";
import { renderDiff } from "./diff.js";

function errText(e) { return e.code ? `${e.message} (${e.code})` : e.message; }

const XY_NAMES = { M: "modified", A: "added", D: "deleted", R: "renamed", C: "copied", T: "type changed", U: "unmerged", "?": "untracked" };
function xyLabel(xy) {
  if (xy === "??") return "untracked";
  const [x, y] = xy;
  return [x !== "." ? `staged ${XY_NAMES[x] || x}` : null, y !== "." ? XY_NAMES[y] || y : null].filter(Boolean).join(", ");
}

export function gitView({ channels }) {
  const ws = channels.files;
  const side = h("div", { class: "git-side" });
  const pane = h("div", { class: "git-pane" });
  const errorBox = h("div", { class: "error-banner", role: "alert", hidden: true });
  let layout = localStorage.getItem("diff-layout") || "split";
  let tab = "changes";
  let mode = "all";
  let status = null;
  let shownDiff = null; // {title, text, next, request, meta}

  const tabChanges = h("button", { type: "button", class: "seg active", onclick: () => switchTab("changes"), text: "Changes" });
  const tabHistory = h("button", { type: "button", class: "seg", onclick: () => switchTab("history"), text: "History" });
  const modeSelect = h("select", { "aria-label": "Compare", onchange: () => { mode = modeSelect.value; if (shownDiff && shownDiff.change) openChange(shownDiff.change); } },
    [["all", "Against HEAD"], ["staged", "Staged"], ["unstaged", "Unstaged"]].map(([v, t]) => h("option", { value: v, text: t })));
  const layoutButtons = ["split", "inline"].map((l) => h("button", { type: "button", class: `seg${l === layout ? " active" : ""}`, dataset: { layout: l },
    onclick: () => { layout = l; localStorage.setItem("diff-layout", l); layoutButtons.forEach((b) => b.classList.toggle("active", b.dataset.layout === l)); renderPane(); },
    text: l === "split" ? "Side by side" : "Inline" }));
  const el = h("section", { class: "view git" },
    h("div", { class: "toolbar" }, h("div", { class: "segmented" }, tabChanges, tabHistory), modeSelect,
      h("span", { class: "spacer" }), h("div", { class: "segmented" }, layoutButtons),
      h("button", { type: "button", onclick: () => refresh(), text: "Refresh" })),
    errorBox,
    h("div", { class: "git-body" }, side, pane));

  function showError(text) { errorBox.hidden = !text; errorBox.textContent = text ? `The runner answered: ${text}` : ""; }

  function switchTab(t) {
    tab = t;
    tabChanges.classList.toggle("active", t === "changes");
    tabHistory.classList.toggle("active", t === "history");
    modeSelect.hidden = t !== "changes";
    refresh();
  }

  const refresh = singleFlight(async () => {
    if (!channels.workspace.runnerConnected) {
      clear(side, h("div", { class: "empty", text: "The runner's workspace channel is not connected." }));
      return;
    }
    if (!channels.workspace.hello || !channels.workspace.hello.git) {
      clear(side, h("div", { class: "empty", text: "This runner has no git program: the Git views are unavailable." }));
      return;
    }
    const watched = shownDiff && shownDiff.change ? shownDiff.change.path : null;
    try {
      status = (await ws.request({ type: "git_status", path: "/", ...(watched ? { watch_path: watched } : {}) })).git_status;
      showError("");
    } catch (e) { showError(errText(e)); return; }
    if (watched && shownDiff.revision) {
      // the runner's fingerprint of the file tells whether the diff on screen is still current
      const now = status.changes.find((c) => c.path === watched);
      shownDiff.stale = !now || now.revision !== shownDiff.revision;
      renderPane();
    }
    if (tab === "changes") renderStatus(); else await loadHistory();
  });

  function renderStatus() {
    if (!status.root && !status.branch) { clear(side, h("div", { class: "empty", text: "The workspace is not inside a Git work tree." })); return; }
    clear(side,
      h("div", { class: "branch" }, h("strong", { text: `⎇ ${status.branch}` }),
        status.head ? h("span", { class: "mono sub", text: ` ${status.head.slice(0, 10)}` }) : h("span", { class: "sub", text: " no commit yet" }),
        status.ahead || status.behind ? h("span", { class: "sub", text: ` · ↑${status.ahead} ↓${status.behind}` }) : null),
      status.changes.length ? h("ul", { class: "changes" }, status.changes.map((c) =>
        h("li", {}, h("a", { href: "#", dataset: { path: c.path }, class: shownDiff && shownDiff.change && shownDiff.change.path === c.path ? "active" : "",
                             onclick: (ev) => { ev.preventDefault(); openChange(c); } },
          h("span", { class: `xy ${c.conflict ? "conflict" : ""}`, title: xyLabel(c.xy), text: c.xy }),
          h("span", { class: "path", text: c.original_path ? `${c.original_path} → ${c.path}` : c.path }))))) : h("div", { class: "empty", text: "Working tree clean." }),
      status.truncated ? h("div", { class: "sub", text: "The list was cut short by the runner." }) : null);
  }

  async function pagedDiff(request, title, change, meta) {
    shownDiff = { title, text: "", next: null, request, change, meta, loading: true };
    renderPane();
    try {
      const res = await ws.request(request);
      const d = res.git_diff || {};
      Object.assign(shownDiff, { text: d.patch || "", next: d.next_cursor || null, lfs: d.lfs, binary: d.binary,
                                 revision: d.revision || null, loading: false });
      showError("");
    } catch (e) { shownDiff.loading = false; shownDiff.error = errText(e); }
    renderPane();
  }

  async function nextPage() {
    const d = shownDiff;
    d.loading = true; renderPane();
    try {
      const res = await ws.request({ ...d.request, cursor: d.next });
      d.text += res.git_diff.patch || "";
      d.next = res.git_diff.next_cursor || null;
    } catch (e) { d.error = errText(e); }
    d.loading = false;
    renderPane();
  }

  function openChange(c) {
    const request = { type: "git_diff", path: c.path, mode, ...(c.original_path ? { original_path: c.original_path } : {}) };
    pagedDiff(request, c.path, c);
    renderStatus();
  }

  function renderPane() {
    const d = shownDiff;
    if (!d) { clear(pane, h("div", { class: "empty", text: tab === "changes" ? "Pick a changed file to see its diff." : "Pick a commit to see what it changed." })); return; }
    const reload = () => (d.change ? openChange(d.change) : d.request && pagedDiff(d.request, d.title, null, d.meta));
    const body = d.error ? h("div", { class: "error-banner" }, d.error, " ", h("button", { type: "button", class: "small", onclick: reload, text: "Reload" }))
      : d.lfs ? h("div", { class: "empty", text: "Stored through Git LFS: no text diff." })
      : d.binary ? h("div", { class: "empty", text: "Binary file: no text diff." })
      : d.loading && !d.text ? h("div", { class: "empty", text: "Loading…" })
      : renderDiff(d.text, layout);
    clear(pane, d.meta || null, h("h2", { class: "mono diff-title", text: d.title }),
      d.stale ? h("div", { class: "channel-banner warn stale" }, "The file has changed since this diff was taken. ",
        h("button", { type: "button", class: "small", onclick: reload, text: "Reload" })) : null,
      body,
      d.next ? h("button", { type: "button", class: "more", disabled: d.loading, onclick: nextPage, text: d.loading ? "Loading…" : "Load the next page" }) : null);
  }

  // history
  let commits = [], cursor = null, query = "";
  const search = h("input", { type: "search", placeholder: "Search commits", "aria-label": "Search commits" });
  search.addEventListener("change", () => { query = search.value; loadHistory(); });

  async function loadHistory(more) {
    if (!status || !status.root) { clear(side, h("div", { class: "empty", text: "The workspace is not inside a Git work tree." })); return; }
    try {
      const res = await ws.request({ type: "git_log", repo: status.root, ...(query.trim() ? { query } : {}), ...(more ? { cursor } : {}) });
      commits = more ? commits.concat(res.git_log.commits) : res.git_log.commits;
      cursor = res.git_log.next_cursor || null;
      showError("");
    } catch (e) { showError(errText(e)); }
    clear(side, search,
      commits.length ? h("ul", { class: "commits" }, commits.map((c) => h("li", {},
        h("a", { href: "#", dataset: { sha: c.sha }, onclick: (ev) => { ev.preventDefault(); openCommit(c); } },
          h("span", { class: "subject", text: c.subject || "(no subject)" }),
          h("span", { class: "sub" }, h("span", { class: "mono", text: c.sha.slice(0, 8) }), ` · ${c.author} · ${fmtDate(c.committed_at)}`))))) : h("div", { class: "empty", text: "No commit." }),
      cursor ? h("button", { type: "button", class: "more", onclick: () => loadHistory(true), text: "Older commits" }) : null);
  }

  async function openCommit(c) {
    let detail;
    try { detail = (await ws.request({ type: "git_commit", repo: status.root, commit: c.sha })).git_commit; showError(""); }
    catch (e) { showError(errText(e)); return; }
    const files = h("ul", { class: "commit-files" }, detail.files.map((f) => h("li", {},
      h("a", { href: "#", dataset: { path: f.path }, onclick: (ev) => { ev.preventDefault(); openCommitFile(f); } },
        h("span", { class: "xy", text: f.status }), h("span", { class: "path", text: f.original_path ? `${f.original_path} → ${f.path}` : f.path }),
        f.binary ? badge("binary") : h("span", { class: "stat" }, h("span", { class: "plus", text: `+${f.additions}` }), " ", h("span", { class: "minus", text: `−${f.deletions}` }))))));
    const meta = h("div", { class: "commit-meta card" },
      h("h2", { text: c.subject }), h("div", { class: "sub" }, h("span", { class: "mono", text: detail.sha }), ` · ${c.author} · ${fmtDate(c.committed_at)}`, detail.merge ? " · merge" : ""),
      detail.body ? h("pre", { class: "commit-body", text: detail.body }) : null,
      h("div", { class: "sub", text: `${detail.files.length} file(s) · +${detail.additions} −${detail.deletions}` }), files);
    const openCommitFile = (f) => pagedDiff({ type: "git_commit_diff", repo: status.root, commit: detail.sha, path: f.path,
                                              ...(f.original_path ? { original_path: f.original_path } : {}) }, f.path, null, meta);
    shownDiff = { title: "", text: "", meta, request: null };
    clear(pane, meta);
    if (detail.files.length) openCommitFile(detail.files[0]);
  }

  channels.workspace.listen((ev) => { if (ev.kind === "status" && view.visible) refresh(); });
  const view = lifecycle(() => { refresh(); renderPane(); });
  return Object.assign(view, { el });
}
