#include "git/history.h"

#include <charconv>

#include "base/codec.h"
#include "base/text.h"
#include "git/diff.h"
#include "git/history_difftree.h"

namespace pelorin::git {
namespace {

constexpr std::string_view kLFSVersionLine = "version https://git-lfs.github.com/spec/v1";
static_assert(kLFSVersionLine.size() == 42);

std::string RepoPrefix(const std::string& root) {
  std::string p = root;
  if (!p.empty() && p.back() == '/') p.pop_back();
  return p + "/";
}

int64_t ParseCount(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// NUL-terminated fields read from a git process, each at most kLogFieldBytes.
class FieldReader {
 public:
  explicit FieldReader(GitProcess& p) : p_(p) {}
  enum class Got { Field, End, Error };
  Got Next(std::string& field) {
    field.clear();
    for (;;) {
      size_t nul = buf_.find('\0', pos_);
      if (nul != std::string::npos) {
        if (field.size() + (nul - pos_) > kLogFieldBytes) return Got::Error;
        field.append(buf_, pos_, nul - pos_);
        pos_ = nul + 1;
        return Got::Field;
      }
      field.append(buf_, pos_, std::string::npos);
      buf_.clear();
      pos_ = 0;
      if (field.size() > kLogFieldBytes) return Got::Error;
      buf_.resize(64 << 10);
      auto n = p_.Read(buf_.data(), buf_.size());
      if (!n) {
        buf_.clear();
        return Got::Error;
      }
      buf_.resize(*n);
      if (*n == 0) return Got::End;  // `field` holds what came without its NUL
    }
  }

 private:
  GitProcess& p_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

bool IsCommitID(std::string_view id) {
  if (id.size() != 40 && id.size() != 64) return false;
  return id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::vector<std::string> historyPaths() {
  std::vector<std::string> p = {".", ":(exclude,glob)**/.pelorin-upload-*",
                                ":(exclude,glob)**/.pelorin-upload-*/**"};
  for (const char* name : {".pelorin", ".quandrel", ".git"}) {
    p.push_back(std::string(":(exclude,icase,glob)**/") + name);
    p.push_back(std::string(":(exclude,icase,glob)**/") + name + "/**");
  }
  return p;
}

Result<workspaceRepo> historyRepo(const Context& ctx, const workspace::workspaceFS& fs,
                                  const std::string& bin, std::string_view root) {
  auto r = gitRepo(ctx, fs, bin, root, false);
  if (!r) return Fail(r.error());
  if (!r->has_value() || (*r)->root != root) {
    return Fail(Error::Workspace("not_found", "仓库已变化，请刷新工作区"));
  }
  return std::move(**r);
}

Status requireAncestor(const Context& ctx, const workspaceRepo& repo, std::string_view id) {
  if (!IsCommitID(id)) return Fail(Error::Workspace("invalid_path", "Git 提交 ID 不合法"));
  auto r = repo.run(ctx, {"merge-base", "--is-ancestor", std::string(id), "HEAD"});
  if (!r || r->Failed()) {
    return Fail(Error::Workspace("not_found", "当前分支中找不到这个提交，请刷新历史"));
  }
  return Ok();
}

Result<GitCommit> commitInfo(const Context& ctx, const workspaceRepo& repo, std::string_view id) {
  if (auto st = requireAncestor(ctx, repo, id); !st) return Fail(st.error());
  auto r = repo.run(ctx, {"log", "--no-walk", "--no-patch", "--no-show-signature", "--no-notes",
                          "--no-decorate", "--no-color", "--encoding=UTF-8",
                          "--format=%H%x00%P%x00%b", "-z", std::string(id), "--"});
  auto fail = [] { return Error::Workspace("io_error", "读取 Git 提交详情失败"); };
  if (!r || r->Failed() || r->truncated) return Fail(fail());
  std::string_view out = r->output;
  size_t a = out.find('\0');
  size_t b = a == std::string_view::npos ? a : out.find('\0', a + 1);
  if (b == std::string_view::npos || out.substr(0, a) != id) return Fail(fail());
  GitCommit c;
  c.sha = std::string(id);
  std::string_view parents = out.substr(a + 1, b - a - 1);
  size_t sp = parents.find(' ');
  c.parent = std::string(parents.substr(0, sp));
  c.merge = sp != std::string_view::npos;
  std::string_view body = out.substr(b + 1);
  while (!body.empty() && (body.back() == '\0' || body.back() == '\n')) body.remove_suffix(1);
  c.body = std::string(body);
  return c;
}

std::string logCursor(const workspaceRepo& repo, std::string_view head, std::string_view query,
                      int64_t skip) {
  std::string position = std::string(head) + ":" + std::to_string(skip);
  Sha256 h;
  const char nul = '\0';
  h.Update(repo.root);
  h.Update(std::string_view(&nul, 1));
  h.Update(repo.prefix);
  h.Update(std::string_view(&nul, 1));
  h.Update(query);
  h.Update(std::string_view(&nul, 1));
  h.Update(position);
  return position + ":" + HexEncode(h.Digest().substr(0, 8));
}

std::vector<std::string> commitDiffArgs(const GitCommit& commit) {
  if (commit.parent.empty()) return {commit.sha};
  return {commit.parent, commit.sha};
}

Result<GitLog> gitLog(const Context& ctx, const workspace::workspaceFS& fs, const std::string& bin,
                      const GitRequest& req) {
  auto found = historyRepo(ctx, fs, bin, req.repo);
  if (!found) return Fail(found.error());
  const workspaceRepo& repo = *found;
  const std::string search = text::ToLower(text::TrimSpace(req.query));
  GitLog log;
  int64_t skip = 0;
  std::string head;
  if (!req.cursor.empty()) {
    auto invalid = [] { return Error::Workspace("invalid_path", "Git 历史游标不合法"); };
    std::string_view c = req.cursor;
    size_t a = c.find(':');
    size_t b = a == std::string_view::npos ? a : c.find(':', a + 1);
    if (b == std::string_view::npos) return Fail(invalid());
    head = std::string(c.substr(0, a));
    std::string_view num = c.substr(a + 1, b - a - 1);
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), skip);
    if (ec != std::errc() || p != num.data() + num.size() || skip < 1 || skip > 2147483647 ||
        logCursor(repo, head, search, skip) != req.cursor) {
      return Fail(invalid());
    }
    if (auto st = requireAncestor(ctx, repo, head); !st) return Fail(st.error());
  } else {
    auto r = repo.run(ctx, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
    if (r && !r->truncated && r->exit.signal == 0 && r->exit.code == 1) return log;
    if (r) head = std::string(text::TrimSpace(r->output));
    if (!r || r->Failed() || !IsCommitID(head)) {
      return Fail(Error::Workspace("io_error", "读取当前 Git 提交失败"));
    }
  }
  log.head = head;

  std::vector<std::string> args = {"log", "--no-patch", "--no-show-signature", "--no-notes",
                                   "--no-decorate", "--no-color", "--no-ext-diff",
                                   "--no-textconv", "--no-renames", "--ignore-submodules=all",
                                   "--encoding=UTF-8", "--full-history", "--show-pulls", "-z",
                                   "--skip=" + std::to_string(skip)};
  std::string format = "%H%x00%an%x00%cI%x00%s";
  if (search.empty()) {
    args.push_back("--max-count=" + std::to_string(kLogPageCommits + 1));
  } else {
    format += "%x00%b";
  }
  args.push_back("--format=" + format);
  args.push_back(head);
  args.push_back("--");
  for (auto& p : historyPaths()) args.push_back(std::move(p));

  auto proc = GitProcess::Start(ctx, repo.command(args));
  if (!proc) return Fail(proc.error());
  FieldReader fields(**proc);
  const size_t per_commit = search.empty() ? 4 : 5;
  int64_t position = skip;
  size_t page_bytes = 0;
  bool read_failed = false;
  std::string f[5];
  for (;;) {
    auto got = fields.Next(f[0]);
    if (got == FieldReader::Got::End && f[0].empty()) break;
    bool incomplete = got == FieldReader::Got::End;
    if (got == FieldReader::Got::Error) {
      read_failed = true;
      break;
    }
    for (size_t i = 1; i < per_commit && !incomplete && !read_failed; ++i) {
      got = fields.Next(f[i]);
      incomplete = got == FieldReader::Got::End;
      read_failed = got == FieldReader::Got::Error;
    }
    if (incomplete) {
      (*proc)->CloseOutput();
      (*proc)->Wait();
      if (auto st = ctx.Err(); !st) return Fail(st.error());
      return Fail(Error::Workspace("io_error", "Git 提交信息不完整"));
    }
    if (read_failed) break;
    const int64_t this_position = position++;
    if (!search.empty()) {
      bool match = text::HasPrefix(f[0], search) ||
                   text::ToLower(f[3]).find(search) != std::string::npos ||
                   text::ToLower(f[1]).find(search) != std::string::npos ||
                   text::ToLower(f[4]).find(search) != std::string::npos;
      if (!match) continue;
    }
    const size_t bytes = f[3].size() + f[1].size();
    if (log.commits.size() >= kLogPageCommits ||
        (!log.commits.empty() && page_bytes + bytes > kLogPageBytes)) {
      log.next_cursor = logCursor(repo, head, search, this_position);
      break;
    }
    page_bytes += bytes;
    log.commits.push_back(GitLogEntry{f[0], f[3], f[1], f[2]});
  }
  (*proc)->CloseOutput();
  auto exit = (*proc)->Wait();
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  if (read_failed || (!ExitError(exit) && log.next_cursor.empty())) {
    return Fail(Error::Workspace("io_error", "读取 Git 提交历史失败"));
  }
  return log;
}

Result<GitCommit> gitCommit(const Context& ctx, const workspace::workspaceFS& fs,
                            const std::string& bin, const GitRequest& req) {
  auto found = historyRepo(ctx, fs, bin, req.repo);
  if (!found) return Fail(found.error());
  const workspaceRepo& repo = *found;
  auto info = commitInfo(ctx, repo, req.commit);
  if (!info) return Fail(info.error());
  GitCommit commit = std::move(*info);

  std::vector<std::string> args = {
      "-c", "core.bigFileThreshold=4294967295", "diff-tree", "--root", "-r", "--no-commit-id",
      "--no-color", "--no-ext-diff", "--no-textconv", "--ignore-submodules=all",
      "--find-renames", "--no-relative", "--raw", "--numstat", "-z"};
  for (auto& a : commitDiffArgs(commit)) args.push_back(std::move(a));
  args.push_back("--");
  for (auto& p : historyPaths()) args.push_back(std::move(p));
  auto r = repo.run(ctx, args);
  auto too_big = [] { return Error::Workspace("io_error", "提交的文件统计过大或读取失败"); };
  if (!r || r->Failed() || r->truncated || r->output.size() + commit.body.size() > kGitOutputCap) {
    return Fail(too_big());
  }
  auto files = ParseDiffTreeRawNumstat(r->output);
  if (!files) return Fail(too_big());
  for (const auto& f : *files) {
    GitCommitFile out;
    out.status = f.status;
    out.path = repo.workspacePath(f.path);
    if (out.path.empty()) continue;
    if (TwoPathStatus(f.status[0])) {
      out.original_path = repo.workspacePath(f.source);
      if (out.original_path.empty()) continue;  // from outside the workspace
    }
    out.binary = f.added == "-";
    if (!out.binary) {
      out.additions = ParseCount(f.added);
      out.deletions = ParseCount(f.deleted);
    }
    commit.additions += out.additions;
    commit.deletions += out.deletions;
    commit.files.push_back(std::move(out));
  }
  if (commit.files.empty()) {
    return Fail(Error::Workspace("not_found", "这个提交没有工作区内的变更"));
  }
  return commit;
}

Result<GitDiff> readCommitDiff(const Context& ctx, const workspace::workspaceFS& fs,
                               const std::string& bin, gitDiffSnapshot& snap) {
  auto found = historyRepo(ctx, fs, bin, snap.repo);
  if (!found) return Fail(found.error());
  const workspaceRepo& repo = *found;
  auto info = commitInfo(ctx, repo, snap.commit);
  if (!info) return Fail(info.error());

  const std::string prefix = RepoPrefix(repo.root);
  std::vector<std::string> pathspecs;
  for (const std::string* p : {&snap.path, &snap.original}) {
    if (p == &snap.original && p->empty()) continue;
    auto r = fs.resolve(*p);
    if (!r) return Fail(r.error());
    if (r->ws != *p || p->rfind(prefix, 0) != 0 || p->size() == prefix.size()) {
      return Fail(Error::Workspace("invalid_path", "历史文件路径不合法"));
    }
    std::string rel = p->substr(prefix.size());
    pathspecs.push_back(":(literal)" + rel);
    pathspecs.push_back(":(exclude,literal)" + rel + "/");
  }
  const std::vector<std::string> tree = {"-c", "core.bigFileThreshold=4294967295", "diff-tree",
                                         "--root", "-r", "--no-commit-id", "--no-color",
                                         "--no-ext-diff", "--no-textconv",
                                         "--ignore-submodules=all", "--find-renames"};
  std::vector<std::string> args = tree;
  args.insert(args.end(), {"--no-relative", "--raw", "--no-abbrev", "-z"});
  for (auto& a : commitDiffArgs(*info)) args.push_back(std::move(a));
  args.push_back("--");
  args.insert(args.end(), pathspecs.begin(), pathspecs.end());
  auto r = repo.run(ctx, args);
  if (!r || r->Failed() || r->truncated) {
    return Fail(Error::Workspace("io_error", "读取 Git 文件变更失败"));
  }
  std::string_view out = r->output;
  if (!out.empty() && out.back() == '\0') out.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (size_t i = 0;;) {
    size_t j = out.find('\0', i);
    parts.push_back(out.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  std::vector<std::string_view> fields;
  for (size_t i = 0;;) {
    size_t j = parts[0].find(' ', i);
    fields.push_back(
        parts[0].substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  const bool renamed = !snap.original.empty();
  bool match = fields.size() == 5 && parts.size() == (renamed ? 3u : 2u) &&
               repo.workspacePath(parts.back()) == snap.path;
  if (match && renamed) {
    match = text::HasPrefix(fields[4], "R") && repo.workspacePath(parts[1]) == snap.original;
  }
  if (!match) return Fail(Error::Workspace("not_found", "该提交没有此文件变更"));

  for (std::string_view blob : {fields[2], fields[3]}) {
    if (blob.find_first_not_of('0') == std::string_view::npos) continue;
    auto b = repo.runLimited(ctx, 1024, {"cat-file", "blob", std::string(blob)});
    if (!b || b->Failed()) return Fail(Error::Workspace("io_error", "读取 Git 文件对象失败"));
    if (!b->truncated && b->output.size() > 41 && text::HasPrefix(b->output, kLFSVersionLine)) {
      GitDiff lfs;
      lfs.lfs = true;
      return lfs;
    }
  }

  std::vector<std::string> patch = tree;
  patch.insert(patch.end(), {"--relative", "--patch", "--unified=3"});
  for (auto& a : commitDiffArgs(*info)) patch.push_back(std::move(a));
  patch.push_back("--");
  patch.insert(patch.end(), pathspecs.begin(), pathspecs.end());
  return captureDiff(ctx, repo, snap, patch);
}

Result<GitDiff> gitCommitDiff(const Context& ctx, const workspace::workspaceFS& fs,
                              const std::string& bin, GitDiffSnapshots& diffs, GitRequest req) {
  req.mode = "commit";
  return diffs.diffPage(
      ctx,
      [&fs, &bin](const Context& c, gitDiffSnapshot& s) { return readCommitDiff(c, fs, bin, s); },
      req);
}

}  // namespace pelorin::git
