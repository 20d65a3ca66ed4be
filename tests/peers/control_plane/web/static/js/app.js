// The console's shell: the agent list, the views of the selected agent, and the live agent state.
import { h, clear, patch, fmtAgo } from "./dom.js";
import { getJSON, Channel, Workspace } from "./api.js";
import { allAgents, agentById, setAgents, serverNow, runnerStatus } from "./store.js";
import { homeView, overviewView } from "./overview.js";
import { chatView } from "./chat.js";
import { filesView } from "./files.js";
import { gitView } from "./git.js";
import { terminalView } from "./terminal.js";

const VIEWS = [
  { id: "overview", label: "Runner", make: overviewView },
  { id: "chat", label: "Chat", make: chatView },
  { id: "files", label: "Files", make: filesView },
  { id: "git", label: "Git", make: gitView },
  { id: "terminal", label: "Terminal", make: terminalView },
];

const channels = new Map();   // agent id -> {terminal, workspace, files}
const mounted = new Map();    // "agent/view" or "home" -> view {el, show, hide}
let current = null;
let reached = false;

function channelsOf(agentId) {
  if (!channels.has(agentId)) {
    const workspace = new Channel("workspace", agentId);
    channels.set(agentId, { terminal: new Channel("terminal", agentId), workspace, files: new Workspace(workspace) });
  }
  return channels.get(agentId);
}

function parseRoute() {
  const [, agent, view] = location.hash.replace(/^#/, "").split("/");
  return { agent: agent ? decodeURIComponent(agent) : null, view: VIEWS.some((v) => v.id === view) ? view : "overview" };
}

function renderSidebar() {
  const list = document.getElementById("agents");
  const route = parseRoute();
  if (!allAgents().length) {
    clear(list, h("li", { class: "empty", text: reached ? "No agent yet. Start a runner with an invite code." : "Loading…" }));
    return;
  }
  patch(list, allAgents().map((a) => {
    const st = runnerStatus(a, serverNow());
    return h("li", {},
      h("a", { href: `#/${encodeURIComponent(a.id)}/${route.view}`, class: a.id === route.agent ? "active" : "",
               "aria-current": a.id === route.agent ? "page" : null, dataset: { agent: a.id } },
        h("span", { class: `dot ${st.kind}`, "aria-hidden": "true" }),
        h("span", { class: "agent-name", text: a.name }),
        h("span", { class: "agent-sub", text: `${st.text} · ${a.runner ? fmtAgo(a.runner.last_heartbeat && a.runner.last_heartbeat.at, serverNow()) : a.id}` })));
  }));
}

function renderTabs(route) {
  const tabs = document.getElementById("tabs");
  if (!route.agent) return clear(tabs);
  clear(tabs, VIEWS.map((v) => h("a", { href: `#/${encodeURIComponent(route.agent)}/${v.id}`, class: v.id === route.view ? "active" : "",
                                       "aria-current": v.id === route.view ? "page" : null, dataset: { view: v.id }, text: v.label })));
}

function route() {
  const r = parseRoute();
  document.body.classList.remove("nav-open");
  if (r.agent && !agentById(r.agent) && reached) { location.hash = "#/"; return; }
  renderTabs(r);
  renderSidebar();
  const main = document.getElementById("main");
  const key = r.agent ? `${r.agent}/${r.view}` : "home";
  if (current && current !== key && mounted.get(current)) { mounted.get(current).el.hidden = true; mounted.get(current).hide(); }
  if (!mounted.has(key)) {
    if (!r.agent) mounted.set(key, homeView());
    else {
      const spec = VIEWS.find((v) => v.id === r.view);
      mounted.set(key, spec.make({ agentId: r.agent, channels: channelsOf(r.agent) }));
    }
    main.append(mounted.get(key).el);
  }
  current = key;
  const view = mounted.get(key);
  view.el.hidden = false;
  view.show();
  document.title = r.agent ? `${(agentById(r.agent) || {}).name || r.agent} · ${r.view} · Pelorin dev console` : "Pelorin dev console";
}

async function poll() {
  const live = document.getElementById("live");
  try {
    const data = await getJSON("/console/api/agents");
    const first = !reached;
    reached = true;
    setAgents(data.agents, data.now);
    live.textContent = "live";
    live.className = "live ok";
    if (first) route();
    renderSidebar();
  } catch (e) {
    live.textContent = "control plane unreachable";
    live.className = "live bad";
  }
  setTimeout(poll, 1000);
}

document.getElementById("menu").addEventListener("click", () => document.body.classList.toggle("nav-open"));
window.addEventListener("hashchange", route);
route();
poll();
