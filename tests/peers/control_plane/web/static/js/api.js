// The console's HTTP routes and the relay of the runner's WebSocket channels.

export async function getJSON(path, params) {
  const url = new URL(path, location.origin);
  for (const [k, v] of Object.entries(params || {})) if (v !== undefined && v !== null) url.searchParams.set(k, v);
  const res = await fetch(url, { cache: "no-store" });
  const body = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(body.error || `${res.status} ${res.statusText}`);
  return body;
}

export async function postJSON(path, body) {
  const res = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" },
                                  body: JSON.stringify(body) });
  const answer = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(answer.error || `${res.status} ${res.statusText}`);
  return answer;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

// Binary messages of both channels: a 2-byte big-endian id length, the id, the payload.
export function encodeFrame(id, payload) {
  const idBytes = encoder.encode(id);
  const data = typeof payload === "string" ? encoder.encode(payload) : new Uint8Array(payload);
  const out = new Uint8Array(2 + idBytes.length + data.length);
  out[0] = idBytes.length >> 8; out[1] = idBytes.length & 255;
  out.set(idBytes, 2); out.set(data, 2 + idBytes.length);
  return out;
}

export function decodeFrame(buffer) {
  const bytes = new Uint8Array(buffer);
  if (bytes.length < 2) return null;
  const n = (bytes[0] << 8) | bytes[1];
  if (n === 0 || n > bytes.length - 2) return null;
  return { id: decoder.decode(bytes.subarray(2, 2 + n)), payload: bytes.subarray(2 + n) };
}

let counter = 0;
export function newId(stem) {
  counter += 1;
  return `${stem}-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}-${counter}`;
}

// One browser socket to /console/ws/{name} for one agent, reconnecting while it is wanted.
// Listeners get {kind: "text", message} or {kind: "binary", id, payload}, and status changes.
export class Channel {
  constructor(name, agentId) {
    this.name = name;
    this.agentId = agentId;
    this.listeners = new Set();
    this.runnerConnected = false;
    this.hello = null;
    this.consoleConnected = false;
    this.closed = false;
    this.connect();
  }

  connect() {
    if (this.closed) return;
    const scheme = location.protocol === "https:" ? "wss" : "ws";
    const ws = new WebSocket(`${scheme}://${location.host}/console/ws/${this.name}?agent=${encodeURIComponent(this.agentId)}`);
    ws.binaryType = "arraybuffer";
    this.ws = ws;
    ws.onopen = () => { this.consoleConnected = true; this.emit({ kind: "console", connected: true }); };
    ws.onmessage = (ev) => {
      if (typeof ev.data !== "string") {
        const frame = decodeFrame(ev.data);
        if (frame) this.emit({ kind: "binary", ...frame });
        return;
      }
      let message;
      try { message = JSON.parse(ev.data); } catch { return; }
      if (message.type === "console_status") {
        this.runnerConnected = message.connected;
        this.hello = message.hello;
        this.emit({ kind: "status", connected: message.connected, hello: message.hello, code: message.code });
      } else {
        this.emit({ kind: "text", message });
      }
    };
    ws.onclose = () => {
      const was = this.consoleConnected;
      this.consoleConnected = false;
      this.runnerConnected = false;
      if (was) this.emit({ kind: "console", connected: false });
      if (!this.closed) this.retry = setTimeout(() => this.connect(), 1000);
    };
  }

  emit(event) { for (const fn of [...this.listeners]) fn(event); }
  listen(fn) { this.listeners.add(fn); return () => this.listeners.delete(fn); }

  sendJSON(message) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(message));
    return true;
  }

  sendBinary(id, payload) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(encodeFrame(id, payload));
    return true;
  }

  close() {
    this.closed = true;
    clearTimeout(this.retry);
    if (this.ws) this.ws.close();
  }
}

// Requests of the workspace channel, each answered by messages that carry its id.
export class Workspace {
  constructor(channel) {
    this.channel = channel;
    this.pending = new Map();
    channel.listen((ev) => this.onEvent(ev));
  }

  onEvent(ev) {
    if (ev.kind === "text") {
      const msg = ev.message;
      const key = msg.type === "console_error" ? msg.request && msg.request.id : msg.id;
      const p = key && this.pending.get(key);
      if (!p) return;
      if (msg.type === "console_error") return this.finish(key, p, new Error(msg.message));
      if (p.onMessage) p.onMessage(msg);
      if (p.final.has(msg.type)) this.finish(key, p, null, msg);
    } else if (ev.kind === "binary") {
      const p = this.pending.get(ev.id);
      if (p && p.onBinary) p.onBinary(ev.payload);
    } else if (ev.kind === "status" && !ev.connected) {
      for (const [key, p] of this.pending) this.finish(key, p, new Error("the runner's workspace channel dropped"));
    } else if (ev.kind === "console" && !ev.connected) {
      for (const [key, p] of this.pending) this.finish(key, p, new Error("the connection to the console was lost"));
    }
  }

  finish(key, p, error, msg) {
    this.pending.delete(key);
    if (error) p.reject(error);
    else if (msg.type === "error" && !p.errorIsAnswer) p.reject(Object.assign(new Error(msg.message), { code: msg.code }));
    else p.resolve(msg);
  }

  // Sends one request; resolves with its final answer, rejects with the runner's error.
  request(message, { final, onMessage, onBinary } = {}) {
    const id = message.id || newId(message.type);
    const finals = new Set(final || ["list_result", "done", "error", "write_ready", "git_status_result",
      "git_diff_result", "git_log_result", "git_commit_result", "git_commit_diff_result"]);
    return new Promise((resolve, reject) => {
      this.pending.set(id, { final: finals, onMessage, onBinary, resolve, reject });
      if (!this.channel.sendJSON({ ...message, id })) {
        this.pending.delete(id);
        reject(new Error("not connected to the console"));
      }
    });
  }
}
