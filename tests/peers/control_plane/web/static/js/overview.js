// The agents and their runners (heartbeat status, lease, fence, channels), and remote commands.
import { h, clear, patch, badge, fmtAgo, fmtTime, toast } from "./dom.js";
import { getJSON, postJSON } from "./api.js";
import { agentById, allAgents, onAgents, serverNow, runnerStatus, lifecycle } from "./store.js";

const COMMANDS = [
  ["status", "Ask the session for its live status"],
  ["cancel_turn", "Interrupt the running turn"],
  ["restart", "Restart the session with a fresh configuration (after the running turn)"],
  ["reconfigure", "Reinstall the configuration and restart (after the running turn)"],
  ["stop", "Stop the session; the supervisor starts a new one"],
  ["drain", "Pause the runner and stop the session"],
  ["pause", "Pause the runner and stop the session"],
  ["start", "Resume a paused runner"],
];

// Home: every agent in one table.
export function homeView() {
  const body = h("tbody");
  const el = h("section", { class: "view home" },
    h("h1", { text: "Agents and runners" }),
    h("p", { class: "lede", text: "Everything the development control plane knows, live. Pick an agent to chat with it, run commands, browse its workspace and open terminals." }),
    h("div", { class: "card table-card" },
      h("table", { class: "grid" },
        h("thead", {}, h("tr", {}, ["Agent", "Runner", "Heartbeat", "Lease holder", "Fence", "Channels", "Inbox"].map((t) => h("th", { text: t })))),
        body)));
  const render = () => {
    const now = serverNow();
    const all = allAgents();
    patch(body, all.length ? null : h("tr", {}, h("td", { colspan: 7, class: "empty", text: "No agent yet: start a runner with an invite code or an agent token." })),
      all.map((a) => {
      const st = runnerStatus(a, now);
      return h("tr", { dataset: { agent: a.id } },
        h("td", {}, h("a", { href: `#/${encodeURIComponent(a.id)}/overview`, text: a.name }), h("div", { class: "sub mono", text: a.id })),
        h("td", {}, a.runner ? [h("div", { class: "mono", text: a.runner.id }), h("div", { class: "sub", text: a.runner.version || "" })] : "—"),
        h("td", {}, badge(st.text, st.kind), h("div", { class: "sub", text: a.runner ? fmtAgo(a.runner.last_heartbeat && a.runner.last_heartbeat.at, now) : "" })),
        h("td", { class: "mono", text: a.lease.held ? a.lease.holder : "free" }),
        h("td", { class: "num", text: String(a.lease.fence) }),
        h("td", {}, channelBadges(a)),
        h("td", { class: "num", text: String(a.pending) }));
    }));
  };
  const view = lifecycle(render);
  onAgents(() => view.visible && render());
  return Object.assign(view, { el });
}

function channelBadges(a) {
  return ["terminal", "workspace"].map((name) =>
    badge(`${name} ${a.channels[name].connected ? "on" : "off"}`, a.channels[name].connected ? "good" : "muted"));
}

function field(label, value, cls) {
  return h("div", { class: "field" }, h("dt", { text: label }), h("dd", { class: cls || "" }, value === undefined || value === null || value === "" ? "—" : value));
}

export function overviewView({ agentId }) {
  const runnerCard = h("div", { class: "card" });
  const leaseCard = h("div", { class: "card" });
  const commandList = h("tbody");
  const buttons = h("div", { class: "command-buttons" }, COMMANDS.map(([kind, help]) =>
    h("button", { type: "button", class: kind === "stop" || kind === "drain" || kind === "pause" ? "danger" : "", title: help,
                  dataset: { command: kind }, onclick: () => send(kind), text: kind })));
  const versionInput = h("input", { type: "text", placeholder: "config_version (optional)", "aria-label": "config_version for reconfigure", class: "small" });
  const el = h("section", { class: "view overview" },
    h("div", { class: "two-col" }, runnerCard, leaseCard),
    h("div", { class: "card" },
      h("h2", { text: "Remote commands" }),
      h("p", { class: "sub", text: "Each command is queued for the runner's command poll; the acknowledgement shows below once the runner has applied it." }),
      buttons, h("div", { class: "row" }, h("label", { class: "sub", text: "reconfigure payload: " }), versionInput),
      h("table", { class: "grid commands" },
        h("thead", {}, h("tr", {}, ["Command", "Queued", "State", "Acknowledgement", "Result"].map((t) => h("th", { text: t })))),
        commandList)));

  async function send(kind) {
    const payload = kind === "reconfigure" && versionInput.value.trim() ? { config_version: versionInput.value.trim() } : {};
    try {
      await postJSON("/console/api/commands", { agent: agentId, kind, payload });
      refreshCommands();
    } catch (e) { toast(`Could not queue ${kind}: ${e.message}`); }
  }

  async function refreshCommands() {
    let cmds;
    try { cmds = await getJSON("/console/api/commands", { agent: agentId }); } catch { return; }
    patch(commandList, cmds.length ? null : h("tr", {}, h("td", { colspan: 5, class: "empty", text: "No command sent yet." })),
      [...cmds].reverse().map((c) => {
      const ack = c.acks[c.acks.length - 1];
      return h("tr", { dataset: { commandId: c.id, kind: c.kind } },
        h("td", {}, h("strong", { text: c.kind }), h("div", { class: "sub mono", text: c.id })),
        h("td", { text: fmtTime(c.created_at) }),
        h("td", {}, badge(c.state, c.state === "acked" ? "good" : c.state === "delivered" ? "info" : "muted")),
        h("td", { class: "ack" }, ack ? [badge(ack.status, ack.status === "applied" ? "good" : "bad"), ack.error ? h("div", { class: "error-text", text: ack.error }) : null] : "waiting…"),
        h("td", {}, ack && ack.result && Object.keys(ack.result).length ? h("pre", { class: "json", text: JSON.stringify(ack.result, null, 2) }) : ""));
    }));
  }

  function render() {
    const a = agentById(agentId);
    if (!a) return;
    const now = serverNow();
    const r = a.runner;
    const beat = r && r.last_heartbeat;
    const st = runnerStatus(a, now);
    patch(runnerCard, h("h2", {}, "Runner ", badge(st.text, st.kind)),
      h("dl", { class: "fields" },
        field("Agent", `${a.name} (${a.id})`),
        field("Role", a.card && (a.card.role_title || a.card.title)),
        field("Runner", r && r.id, "mono"),
        field("Version", r && r.version),
        field("Last heartbeat", beat ? `${fmtAgo(beat.at, now)} · ${r.heartbeats} in all` : "none yet"),
        field("Session", beat && beat.session_id, "mono"),
        field("Config version", beat ? `${beat.config_version || "—"} installed · ${a.desired_config_version || "—"} desired` : null),
        field("Running turn", a.turn, "mono"),
        field("Last error", beat && beat.last_error, beat && beat.last_error ? "error-text" : ""),
        field("Capabilities", r && r.capabilities && r.capabilities.length ? h("span", { class: "chips" }, r.capabilities.map((c) => badge(c))) : null)));
    patch(leaseCard, h("h2", { text: "Lease and channels" }),
      h("dl", { class: "fields" },
        field("Holder", a.lease.held ? a.lease.holder : "free", "mono"),
        field("Fence", String(a.lease.fence), "mono lease-fence"),
        field("Expires in", a.lease.held ? `${a.lease.expires_in.toFixed(1)} s` : null),
        field("Inbox waiting", String(a.pending)),
        field("Terminal channel", channelBadges(a)[0]),
        field("Workspace channel", channelBadges(a)[1]),
        field("Workspace root", a.channels.workspace.hello && a.channels.workspace.hello.root, "mono")));
  }

  const view = lifecycle(() => { render(); refreshCommands(); });
  onAgents(() => { if (view.visible) { render(); refreshCommands(); } });
  return Object.assign(view, { el });
}
