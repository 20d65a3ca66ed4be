// The agents as last read from the control plane, shared by the views.
const state = { agents: [], now: 0, listeners: new Set() };

export function setAgents(agents, now) {
  state.agents = agents;
  state.now = now;
  for (const fn of [...state.listeners]) fn();
}
export function allAgents() { return state.agents; }
export function agentById(id) { return state.agents.find((a) => a.id === id); }
export function onAgents(fn) { state.listeners.add(fn); return () => state.listeners.delete(fn); }
export function serverNow() { return state.now; }

// Heartbeat status of an agent's runner: what the runner said, or why there is nothing to say.
export function runnerStatus(agent, now) {
  const r = agent.runner;
  if (agent.deleted) return { text: "deleted", kind: "bad" };
  if (!r) return { text: "no runner", kind: "muted" };
  if (r.revoked) return { text: "revoked", kind: "bad" };
  const beat = r.last_heartbeat;
  if (!beat) return { text: "registered", kind: "info" };
  if (now - beat.at > 45) return { text: `silent (${beat.status})`, kind: "bad" };
  return { text: beat.status, kind: { ready: "good", busy: "warn", starting: "info", stopped: "muted" }[beat.status] || "info" };
}

// show/hide bookkeeping of a view that stays in the page while another one is shown
export function lifecycle(onShow, onHide) {
  const view = { visible: false,
    show() { view.visible = true; onShow && onShow(); },
    hide() { view.visible = false; onHide && onHide(); } };
  return view;
}

// One run of an async refresh at a time: a call while one runs asks for one more run after it,
// so that a burst of triggers (showing the view, the channel coming up) reads the runner once or
// twice, not once per trigger.
export function singleFlight(fn) {
  let running = null, again = false;
  const run = async (...args) => {
    if (running) { again = true; return running; }
    running = (async () => {
      try { await fn(...args); } finally {
        running = null;
        if (again) { again = false; run(...args); }
      }
    })();
    return running;
  };
  return run;
}
