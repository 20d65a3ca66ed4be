#include "git/repo.h"

#include <cerrno>
#include <cstdlib>

#ifdef _WIN32
#include "platform/fs.h"
#include "platform/win32.h"
#endif

#include "base/text.h"
#include "workspace/workspace_error.h"
#include "workspace/workspace_path.h"

namespace pelorin::git {
namespace {

Error WsError(const char* code, const char* message) { return Error::Workspace(code, message); }

// The value of an environment variable, empty when unset. On Windows read
// in UTF-16: the narrow environment is in the ANSI code page, which cannot
// hold every name of a profile folder.
std::string EnvValue(const char* name) {
#ifdef _WIN32
  const wchar_t* v = _wgetenv(platform::Widen(name).c_str());
  return v != nullptr ? platform::Narrow(v) : std::string();
#else
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
#endif
}

void AppendHomeVariables(std::vector<std::string>& env) {
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) {
    std::string v = EnvValue(name);
    if (!v.empty()) env.push_back(std::string(name) + "=" + v);
  }
}

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 1;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

bool IsLocalPath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.find(':') != std::string_view::npos) return false;
#ifdef _WIN32
  if (rel.front() == '\\') return false;
#endif
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find_first_of(workspace::kOSSeparator == '/' ? "/" : "/\\", i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view seg = rel.substr(i, j - i);
    if (seg == "..") return false;
#ifdef _WIN32
    if (workspace::windowsNameRule(seg) == workspace::windowsNameProblem::device) return false;
#endif
    i = j + 1;
  }
  return true;
}

std::vector<std::string> GitFixedOptions(std::string_view autocrlf) {
  std::vector<std::string> a = {
      "--no-pager",
      "--no-optional-locks",
      "--no-replace-objects",
      // Empty rather than "false": git before 2.36 reads the value as the
      // path of a hook program, and an empty value means off in every version.
      "-c", "core.fsmonitor=",
      "-c", std::string("core.hooksPath=") + kNullDevice,
      "-c", "core.quotePath=false",
      "-c", "submodule.recurse=false",
      "-c", "filter.lfs.clean=",
      "-c", "filter.lfs.process=",
      "-c", "filter.lfs.smudge=",
      "-c", "filter.lfs.required=false",
  };
  if (!autocrlf.empty()) {
    a.push_back("-c");
    a.push_back("core.autocrlf=" + std::string(autocrlf));
  }
  return a;
}

std::vector<std::string> GitEnvironment(bool with_config_guards) {
  std::vector<std::string> env = {"LC_ALL=C"};
  if (with_config_guards) {
    env.push_back("GIT_CONFIG_NOSYSTEM=1");
    env.push_back(std::string("GIT_CONFIG_GLOBAL=") + kNullDevice);
  }
  env.push_back("GIT_TERMINAL_PROMPT=0");
  env.push_back("GIT_NO_LAZY_FETCH=1");
  env.push_back("GIT_ALLOW_PROTOCOL=");
  AppendHomeVariables(env);
#ifdef _WIN32
  if (std::string root = EnvValue("SYSTEMROOT"); !root.empty()) env.push_back("SYSTEMROOT=" + root);
#endif
  return env;
}

platform::SpawnOptions workspaceRepo::command(const std::vector<std::string>& args) const {
  platform::SpawnOptions o;
  o.argv.push_back(bin);
  for (auto& a : GitFixedOptions(autocrlf)) o.argv.push_back(std::move(a));
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = GitEnvironment(true);
  o.cwd = dir;
  return o;
}

Result<GitRun> workspaceRepo::runLimited(const Context& ctx, size_t limit,
                                         const std::vector<std::string>& args) const {
  return RunLimited(ctx, limit, command(args));
}

std::string workspaceRepo::effectiveAutocrlf(const Context& ctx) const {
  platform::SpawnOptions o;
  o.argv = {bin, "--no-pager", "config", "--includes", "--get", "core.autocrlf"};
  o.env = GitEnvironment(false);
  o.cwd = dir;
  auto r = RunLimited(ctx, kGitOutputCap, std::move(o));
  if (!r || r->Failed()) return "";
  std::string v = text::ToLower(text::TrimSpace(r->output));
  if (v == "true" || v == "yes" || v == "on" || v == "1") return "true";
  if (v == "false" || v == "no" || v == "off" || v == "0") return "false";
  if (v == "input") return "input";
  return "";
}

std::string workspaceRepo::workspacePath(std::string_view git_path) const {
  std::string_view rest = git_path;
  if (!prefix.empty()) {
    if (!text::HasPrefix(rest, prefix)) return "";
    rest.remove_prefix(prefix.size());
  }
  if (rest.empty() || rest.back() == '/' || !text::ValidUTF8(rest)) return "";
  std::string candidate = root == "/" ? "/" + std::string(rest) : root + "/" + std::string(rest);
  auto r = fs->resolve(candidate);
  if (!r || r->ws != candidate) return "";
  return candidate;
}

Result<GitDirectory> gitDirectory(const workspace::workspaceFS& fs, std::string_view path,
                                  bool file_mode) {
  auto r = fs.resolve(path);
  if (!r) return Fail(r.error());
  if (r->ws != path || !text::ValidUTF8(path) || (file_mode && path == "/")) {
    return Fail(WsError("invalid_path", "Git 路径不合法"));
  }
  GitDirectory out;
  out.dir = fs.realRoot();
  auto segs = Segments(r->ws);
  const char sep = workspace::kOSSeparator;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string next = out.dir.size() == 1 || out.dir.back() == sep
                           ? out.dir + std::string(segs[i])
                           : out.dir + sep + std::string(segs[i]);
    auto st = workspace::inspectNoFollow(next);
    if (!st) {
      if (file_mode && HasErrno(st.error(), ENOENT)) return out;
      return Fail(workspace::workspaceIOError(st.error()));
    }
    if (st->isLink) return Fail(WsError("symlink", "不支持访问符号链接"));
    if (file_mode && i + 1 == segs.size()) {
      if (!st->isRegular) return Fail(WsError("not_file", "只能查看单个普通文件的差异"));
      out.file = *st;
      return out;
    }
    if (!st->isDir) return Fail(WsError("not_dir", "目标不是目录"));
    out.dir = std::move(next);
  }
  return out;
}

Status CheckFilterConfig(std::string_view output) {
  struct Allowed {
    std::string_view key;
    std::initializer_list<std::string_view> values;
  };
  static const Allowed kAllowed[] = {
      {"filter.lfs.clean", {"", "git-lfs clean -- %f", "git-lfs clean %f"}},
      {"filter.lfs.smudge",
       {"", "git-lfs smudge -- %f", "git-lfs smudge --skip -- %f", "git-lfs smudge %f"}},
      {"filter.lfs.process", {"", "git-lfs filter-process", "git-lfs filter-process --skip"}},
  };
  if (!output.empty() && output.back() == '\0') output.remove_suffix(1);
  size_t i = 0;
  while (i <= output.size()) {
    size_t j = output.find('\0', i);
    if (j == std::string_view::npos) j = output.size();
    std::string_view entry = output.substr(i, j - i);
    std::string_view key = entry, value;
    if (size_t nl = entry.find('\n'); nl != std::string_view::npos) {
      key = entry.substr(0, nl);
      value = entry.substr(nl + 1);
    }
    bool ok = false;
    for (const auto& a : kAllowed) {
      if (a.key != key) continue;
      for (auto v : a.values) ok = ok || v == value;
    }
    if (!ok) return Fail(WsError("denied", "工作区不执行仓库配置的外部 Git 过滤器"));
    i = j + 1;
  }
  return Ok();
}

Result<std::optional<workspaceRepo>> gitRepo(const Context& ctx, const workspace::workspaceFS& fs,
                                             const std::string& bin, std::string_view path,
                                             bool file_mode) {
  auto d = gitDirectory(fs, path, file_mode);
  if (!d) return Fail(d.error());
  workspaceRepo repo;
  repo.bin = bin;
  repo.dir = d->dir;
  repo.root = "/";
  repo.fs = &fs;

  auto top_run = repo.run(ctx, {"rev-parse", "--show-toplevel"});
  if (!top_run) return Fail(top_run.error());
  if (top_run->Failed()) {
    if (top_run->exit.signal == 0 && top_run->exit.code == 128) return std::nullopt;
    return Fail(top_run->ExitErr().error());
  }
  std::string top = top_run->output;
  if (!top.empty() && top.back() == '\n') top.pop_back();
#ifdef _WIN32
  // git prints "C:/repo".
  for (auto& c : top) {
    if (c == '/') c = '\\';
  }
  const bool absolute = platform::IsAbsolutePath(top);
#else
  const bool absolute = !top.empty() && top.front() == '/';
#endif
  if (!absolute || !IsLocalPath(workspace::relativePath(top, repo.dir))) {
    return Fail(WsError("denied", "Git 工作树与当前目录不匹配"));
  }
  if (fs.withinRoot(top)) {
    std::string rel = workspace::relativePath(fs.realRoot(), top);
    repo.root = rel == "." ? "/" : "/" + rel;
    repo.dir = top;
  } else {
    std::string rel = workspace::relativePath(top, fs.realRoot());
    if (!IsLocalPath(rel)) return Fail(WsError("denied", "Git 路径超出工作区"));
    repo.dir = fs.realRoot();
    repo.prefix = rel + "/";
  }
  repo.autocrlf = repo.effectiveAutocrlf(ctx);

  auto filters = repo.run(ctx, {"config", "--null", "--get-regexp",
                                "^filter\\..*\\.(clean|process|smudge)$"});
  if (!filters) {
    if (IsCanceled(filters.error())) return Fail(filters.error());
    return Fail(WsError("io_error", "无法读取 Git 配置"));
  }
  if (filters->Failed() || filters->truncated) {
    return Fail(WsError("io_error", "无法读取 Git 配置"));
  }
  if (auto st = CheckFilterConfig(filters->output); !st) return Fail(st.error());
  return repo;
}

}  // namespace pelorin::git
