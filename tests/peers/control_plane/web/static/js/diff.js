// Unified diffs rendered inline or side by side, coloured by change only (no syntax colouring).
import { h } from "./dom.js";

export function parseDiff(text) {
  const files = [];
  let file = null, hunk = null, oldNo = 0, newNo = 0;
  const lines = text.split("\n");
  if (lines.length && lines[lines.length - 1] === "") lines.pop();
  const ensureFile = () => { if (!file) { file = { headers: [], hunks: [] }; files.push(file); } };
  for (const line of lines) {
    if (line.startsWith("diff --git ")) { file = { headers: [line], hunks: [] }; files.push(file); hunk = null; continue; }
    const m = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@(.*)$/.exec(line);
    if (m) {
      ensureFile();
      oldNo = Number(m[1]); newNo = Number(m[2]);
      hunk = { header: line, lines: [] };
      file.hunks.push(hunk);
      continue;
    }
    if (!hunk) { ensureFile(); file.headers.push(line); continue; }
    const sign = line[0];
    if (sign === "+") hunk.lines.push({ kind: "add", text: line.slice(1), newNo: newNo++ });
    else if (sign === "-") hunk.lines.push({ kind: "del", text: line.slice(1), oldNo: oldNo++ });
    else if (sign === "\\") hunk.lines.push({ kind: "note", text: line });
    else hunk.lines.push({ kind: "ctx", text: line.slice(1), oldNo: oldNo++, newNo: newNo++ });
  }
  return files;
}

function cell(cls, text) { return h("td", { class: cls, text: text === undefined ? "" : String(text) }); }

function inlineRows(hunk) {
  return hunk.lines.map((l) => h("tr", { class: `line ${l.kind}` },
    cell("no", l.oldNo), cell("no", l.newNo), cell("sign", { add: "+", del: "−", ctx: "", note: "" }[l.kind]), cell("code", l.text)));
}

// Deletions and additions of one change block face each other; context spans both sides.
function splitRows(hunk) {
  const rows = [];
  let dels = [], adds = [];
  const flush = () => {
    for (let i = 0; i < Math.max(dels.length, adds.length); i++) {
      const d = dels[i], a = adds[i];
      rows.push(h("tr", { class: "line pair" },
        cell("no", d && d.oldNo), cell(`code ${d ? "del" : "blank"}`, d && d.text),
        cell("no", a && a.newNo), cell(`code ${a ? "add" : "blank"}`, a && a.text)));
    }
    dels = []; adds = [];
  };
  for (const l of hunk.lines) {
    if (l.kind === "del") { if (adds.length) flush(); dels.push(l); }
    else if (l.kind === "add") adds.push(l);
    else {
      flush();
      rows.push(l.kind === "note"
        ? h("tr", { class: "line note" }, h("td", { colspan: 4, class: "code", text: l.text }))
        : h("tr", { class: "line ctx" }, cell("no", l.oldNo), cell("code", l.text), cell("no", l.newNo), cell("code", l.text)));
    }
  }
  flush();
  return rows;
}

export function renderDiff(text, layout) {
  const files = parseDiff(text);
  if (!files.length) return h("div", { class: "empty", text: "No change to show." });
  return h("div", { class: `diff ${layout}` }, files.map((f) => {
    let added = 0, removed = 0;
    for (const hk of f.hunks) for (const l of hk.lines) { if (l.kind === "add") added++; if (l.kind === "del") removed++; }
    const plus = f.headers.find((x) => x.startsWith("+++ ") && x !== "+++ /dev/null");
    const minus = f.headers.find((x) => x.startsWith("--- ") && x !== "--- /dev/null");
    const title = plus ? plus.slice(4).replace(/^b\//, "") : minus ? minus.slice(4).replace(/^a\//, "") : "";
    return h("div", { class: "diff-file" },
      h("div", { class: "diff-file-head" }, h("span", { class: "mono", text: title }),
        h("span", { class: "stat" }, h("span", { class: "plus", text: `+${added}` }), " ", h("span", { class: "minus", text: `−${removed}` }))),
      h("table", { class: "diff-table" },
        h("colgroup", {}, (layout === "split" ? ["no", "code", "no", "code"] : ["no", "no", "sign", "code"]).map((c) => h("col", { class: c }))),
        h("tbody", {}, f.hunks.map((hk) => [
        h("tr", { class: "hunk" }, h("td", { colspan: 4, class: "code", text: hk.header })),
        layout === "split" ? splitRows(hk) : inlineRows(hk)]))));
  }));
}
