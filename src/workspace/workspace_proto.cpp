#include "workspace/workspace_proto.h"

#include <charconv>

#include "base/json.h"

namespace pelorin::workspaceproto {

namespace {

// Appends one JSON object with keys in the order they are written.
class ObjectOut {
 public:
  explicit ObjectOut(std::string& out) : out_(out) { out_ += '{'; }
  void Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    json::AppendQuoted(out_, k);
    out_ += ':';
  }
  void Str(std::string_view k, std::string_view v) {
    Key(k);
    json::AppendQuoted(out_, v);
  }
  void StrOmit(std::string_view k, std::string_view v) {
    if (!v.empty()) Str(k, v);
  }
  void Bool(std::string_view k, bool v) {
    Key(k);
    out_ += v ? "true" : "false";
  }
  void BoolOmit(std::string_view k, bool v) {
    if (v) Bool(k, v);
  }
  void Int(std::string_view k, int64_t v) {
    Key(k);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void IntOmit(std::string_view k, int64_t v) {
    if (v != 0) Int(k, v);
  }
  std::string& Raw() { return out_; }
  void End() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class T, class F>
void List(ObjectOut& o, std::string_view key, const std::vector<T>& items, F each) {
  o.Key(key);
  std::string& out = o.Raw();
  out += '[';
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ',';
    each(out, items[i]);
  }
  out += ']';
}

void WriteEntry(std::string& out, const Entry& e) {
  ObjectOut o(out);
  o.Str("name", e.name);
  o.Str("path", e.path);
  o.Bool("is_dir", e.is_dir);
  o.Bool("is_symlink", e.is_symlink);
  o.Int("size", e.size);
  o.Str("created_at", workspace::FormatTimestamp(e.created_at));
  o.Str("modified_at", workspace::FormatTimestamp(e.modified_at));
  o.End();
}

void WriteChange(std::string& out, const GitChange& c) {
  ObjectOut o(out);
  o.Str("path", c.path);
  o.StrOmit("original_path", c.original_path);
  o.Str("xy", c.xy);
  o.BoolOmit("conflict", c.conflict);
  o.StrOmit("revision", c.revision);
  o.End();
}

void WriteStatus(std::string& out, const GitStatus& s) {
  ObjectOut o(out);
  o.Str("root", s.root);
  o.BoolOmit("parent", s.parent);
  o.Str("branch", s.branch);
  o.StrOmit("head", s.head);
  o.Int("ahead", s.ahead);
  o.Int("behind", s.behind);
  List(o, "changes", s.changes, WriteChange);
  o.BoolOmit("truncated", s.truncated);
  o.End();
}

void WriteLogEntry(std::string& out, const GitLogEntry& e) {
  ObjectOut o(out);
  o.Str("sha", e.sha);
  o.Str("subject", e.subject);
  o.Str("author", e.author);
  o.Str("committed_at", e.committed_at);
  o.End();
}

void WriteLog(std::string& out, const GitLog& l) {
  ObjectOut o(out);
  o.Str("head", l.head);
  List(o, "commits", l.commits, WriteLogEntry);
  o.StrOmit("next_cursor", l.next_cursor);
  o.End();
}

void WriteCommitFile(std::string& out, const GitCommitFile& f) {
  ObjectOut o(out);
  o.Str("path", f.path);
  o.StrOmit("original_path", f.original_path);
  o.Str("status", f.status);
  o.Int("additions", f.additions);
  o.Int("deletions", f.deletions);
  o.BoolOmit("binary", f.binary);
  o.End();
}

void WriteCommit(std::string& out, const GitCommit& c) {
  ObjectOut o(out);
  o.Str("sha", c.sha);
  o.StrOmit("parent", c.parent);
  o.BoolOmit("merge", c.merge);
  o.Str("body", c.body);
  List(o, "files", c.files, WriteCommitFile);
  o.Int("additions", c.additions);
  o.Int("deletions", c.deletions);
  o.End();
}

void WriteDiff(std::string& out, const GitDiff& d) {
  ObjectOut o(out);
  o.Str("patch", d.patch);
  o.StrOmit("next_cursor", d.next_cursor);
  o.StrOmit("revision", d.revision);
  o.BoolOmit("lfs", d.lfs);
  o.BoolOmit("binary", d.binary);
  o.BoolOmit("truncated", d.truncated);
  o.End();
}

}  // namespace

Result<Request> DecodeRequest(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  Request r;
  if (v->is_null()) return r;
  if (!v->is_object()) return Fail("workspace request is not an object");
  struct StringField {
    const char* key;
    std::string Request::*field;
  };
  static const StringField kStrings[] = {
      {"type", &Request::type},         {"id", &Request::id},
      {"path", &Request::path},         {"watch_path", &Request::watch_path},
      {"original_path", &Request::original_path}, {"mode", &Request::mode},
      {"cursor", &Request::cursor},     {"repo", &Request::repo},
      {"commit", &Request::commit},     {"query", &Request::query},
  };
  for (const auto& f : kStrings) {
    auto it = v->find(f.key);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(std::string("workspace request: ") + f.key + " is not a string");
    r.*f.field = it->get<std::string>();
  }
  if (auto it = v->find("recursive"); it != v->end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("workspace request: recursive is not a boolean");
    r.recursive = it->get<bool>();
  }
  return r;
}

std::string EncodeRequest(const Request& r) {
  std::string out;
  ObjectOut o(out);
  o.Str("type", r.type);
  o.Str("id", r.id);
  o.StrOmit("path", r.path);
  o.BoolOmit("recursive", r.recursive);
  o.StrOmit("watch_path", r.watch_path);
  o.StrOmit("original_path", r.original_path);
  o.StrOmit("mode", r.mode);
  o.StrOmit("cursor", r.cursor);
  o.StrOmit("repo", r.repo);
  o.StrOmit("commit", r.commit);
  o.StrOmit("query", r.query);
  o.End();
  return out;
}

Result<std::string> EncodeResponse(const Response& r) {
  std::string out;
  ObjectOut o(out);
  o.Str("type", r.type);
  o.StrOmit("id", r.id);
  o.StrOmit("agent_id", r.agent_id);
  o.StrOmit("root", r.root);
  if (!r.entries.empty()) List(o, "entries", r.entries, WriteEntry);
  o.BoolOmit("git", r.git);
  o.BoolOmit("git_root", r.git_root);
  o.BoolOmit("git_history", r.git_history);
  if (r.git_status) {
    o.Key("git_status");
    WriteStatus(out, *r.git_status);
  }
  if (r.git_log) {
    o.Key("git_log");
    WriteLog(out, *r.git_log);
  }
  if (r.git_commit) {
    o.Key("git_commit");
    WriteCommit(out, *r.git_commit);
  }
  if (r.git_diff) {
    o.Key("git_diff");
    WriteDiff(out, *r.git_diff);
  }
  o.StrOmit("name", r.name);
  o.IntOmit("size", r.size);
  o.StrOmit("code", r.code);
  o.StrOmit("message", r.message);
  o.End();
  return out;
}

Result<std::string> EncodeHeader(std::string_view id) {
  if (id.empty() || id.size() > 65535) return Fail("invalid workspace request id");
  std::string out;
  out.reserve(2 + id.size());
  out += static_cast<char>((id.size() >> 8) & 0xff);
  out += static_cast<char>(id.size() & 0xff);
  out += id;
  return out;
}

Result<std::string> Encode(std::string_view id, std::string_view payload) {
  auto h = EncodeHeader(id);
  if (!h) return h;
  h->reserve(h->size() + payload.size());
  h->append(payload);
  return h;
}

std::optional<Frame> Decode(std::string_view m) {
  if (m.size() < 2) return std::nullopt;
  size_t n = (static_cast<size_t>(static_cast<unsigned char>(m[0])) << 8) |
             static_cast<unsigned char>(m[1]);
  if (n == 0 || m.size() < 2 + n) return std::nullopt;
  return Frame{m.substr(2, n), m.substr(2 + n)};
}

bool ValidCommitID(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace pelorin::workspaceproto
