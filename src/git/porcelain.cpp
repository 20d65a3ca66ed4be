#include "git/porcelain.h"

#include <charconv>
#include <vector>

namespace pelorin::git {
namespace {

// Splits at single spaces into at most `n` fields; the last keeps the rest.
std::vector<std::string_view> SplitN(std::string_view s, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) break;
    out.push_back(s.substr(0, sp));
    s.remove_prefix(sp + 1);
  }
  out.push_back(s);
  return out;
}

// Reads "+N -M" as far as it fits.
void ParseAheadBehind(std::string_view v, int64_t& ahead, int64_t& behind) {
  auto number = [&v](int64_t& out) {
    int64_t x = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    if (ec != std::errc() || p == v.data()) return false;
    out = x;
    v.remove_prefix(static_cast<size_t>(p - v.data()));
    return true;
  };
  if (v.empty() || v.front() != '+') return;
  v.remove_prefix(1);
  if (!number(ahead)) return;
  if (v.size() < 2 || v[0] != ' ' || v[1] != '-') return;
  v.remove_prefix(2);
  number(behind);
}

}  // namespace

std::string BranchDisplayName(std::string_view branch, std::string_view head_id) {
  if (branch != "(detached)") return std::string(branch);
  return "HEAD \xC2\xB7 " + std::string(head_id.substr(0, 8));
}

PorcelainResult ParsePorcelainV2(std::string_view output, const PathTranslator& translate,
                                 std::string_view watch_path, const RevisionFunc& revision) {
  PorcelainResult res;
  GitStatus& st = res.status;
  size_t path_bytes = 0;
  size_t pos = 0;
  auto next_record = [&](std::string_view& rec) {
    size_t nul = output.find('\0', pos);
    if (nul == std::string_view::npos) return false;
    rec = output.substr(pos, nul - pos);
    pos = nul + 1;
    return true;
  };
  std::string_view rec;
  while (next_record(rec) && !rec.empty()) {
    GitChange change;
    std::string_view path;
    switch (rec.front()) {
      case '#': {
        if (rec.size() < 2 || rec[1] != ' ') continue;
        std::string_view kv = rec.substr(2);
        size_t sp = kv.find(' ');
        std::string_view key = kv.substr(0, sp);
        std::string_view value = sp == std::string_view::npos ? "" : kv.substr(sp + 1);
        if (key == "branch.oid") res.head_id = value;
        else if (key == "branch.head") st.branch = value;
        else if (key == "branch.ab") ParseAheadBehind(value, st.ahead, st.behind);
        continue;
      }
      case '1': {
        auto f = SplitN(rec, 9);
        if (f.size() < 9) continue;
        change.xy = f[1];
        path = f[8];
        break;
      }
      case '2': {
        auto f = SplitN(rec, 10);
        std::string_view source;
        if (!next_record(source)) return res;  // the source was cut off
        if (f.size() < 10) continue;
        change.xy = f[1];
        path = f[9];
        change.original_path = translate(source);
        if (change.original_path.empty() && !change.xy.empty()) change.xy[0] = 'A';
        break;
      }
      case 'u': {
        auto f = SplitN(rec, 11);
        if (f.size() < 11) continue;
        change.conflict = true;
        change.xy = f[1];
        path = f[10];
        break;
      }
      case '?':
        change.xy = "??";
        path = rec.size() >= 2 ? rec.substr(2) : std::string_view();
        break;
      default:
        continue;
    }
    change.path = translate(path);
    if (change.path.empty()) continue;
    size_t bytes = change.path.size() + change.original_path.size();
    if (st.changes.size() >= kStatusMaxChanges || path_bytes + bytes > kStatusMaxPathBytes) {
      st.truncated = true;
      break;
    }
    path_bytes += bytes;
    if (change.path == watch_path) change.revision = revision(rec, change.path);
    st.changes.push_back(std::move(change));
  }
  return res;
}

}  // namespace pelorin::git
