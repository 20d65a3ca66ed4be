// Child processes through CreateProcessW. A child started with new_session
// gets CREATE_NEW_PROCESS_GROUP, so that it and its descendants form a group
// of their own (console signals to the runner do not reach it); one started
// with own_job is created suspended and let run only once it is in its job.
// Only the three standard handles are inherited
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST). An npm shim (a .cmd file) is passed
// over for the program it runs (shim_windows.h); any other batch file is run
// by the system's cmd.exe with a command line quoted for cmd.exe
// (command_line_windows.h).
// The parent ends of pipes are C runtime descriptors, as on the other
// platforms.

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cwchar>

#include "base/text.h"
#include "platform/command_line_windows.h"
#include "platform/job_windows.h"
#include "platform/proc.h"
#include "platform/shim_windows.h"
#include "platform/subprocess.h"
#include "platform/win32.h"

namespace pelorin::platform {

namespace {

bool HasSeparator(std::string_view s) { return s.find_first_of("\\/:") != std::string_view::npos; }

bool IsFile(const std::string& path) {
  DWORD a = GetFileAttributesW(Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string_view> SplitList(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(';', i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<std::string> Extensions() {
  std::string exts = ".COM;.EXE;.BAT;.CMD";
  if (const wchar_t* e = _wgetenv(L"PATHEXT"); e && *e) exts = Narrow(e);
  std::vector<std::string> out;
  for (auto part : SplitList(exts)) {
    if (!part.empty()) out.push_back(text::ToLower(part));
  }
  return out;
}

// The file `base` names, as is when it has an executable extension, else
// with each extension tried.
std::optional<std::string> FindExecutable(const std::string& base,
                                          const std::vector<std::string>& exts) {
  std::string lower = text::ToLower(base);
  for (const auto& e : exts) {
    if (lower.size() > e.size() && lower.ends_with(e) && IsFile(base)) return base;
  }
  for (const auto& e : exts) {
    if (IsFile(base + e)) return base + e;
  }
  return std::nullopt;
}

// How long the end of a job waits for its processes to be gone.
constexpr auto kJobEndLimit = std::chrono::seconds(2);

// The child has ended: what it started ends with it.
void EndJob(const std::shared_ptr<void>& job) {
  if (job) TerminateJob(job.get(), kJobEndLimit);
}

HANDLE Inheritable(HANDLE h) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return dup;
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
    // Entries such as "=C:=C:\dir" are the shell's per-drive directories.
    if (*p == L'=') continue;
    out.push_back(Narrow(p));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

Result<std::string> LookPath(const std::string& name) {
  auto exts = Extensions();
  if (HasSeparator(name)) {
    if (auto f = FindExecutable(name, exts)) return *f;
    return Fail(Error::FromErrno("exec: \"" + name + "\"", ENOENT));
  }
  std::string path;
  if (const wchar_t* p = _wgetenv(L"PATH")) path = Narrow(p);
  for (auto dir : SplitList(path)) {
    if (dir.empty()) continue;
    std::string d(dir);
    if (d.size() >= 2 && d.front() == '"' && d.back() == '"') d = d.substr(1, d.size() - 2);
    if (auto f = FindExecutable(d + "\\" + name, exts)) return *f;
  }
  return Fail("exec: \"" + name + "\": executable file not found in %PATH%");
}

Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& opts) {
  if (opts.argv.empty()) return Fail("exec: no command");
  auto prog = LookPath(opts.program.empty() ? opts.argv[0] : opts.program);
  if (!prog) return Fail(prog.error());
  auto proc = std::make_unique<Process>();

  // The child's ends, inheritable; closed here once the child has them.
  UniqueHandle child[3];
  UniqueHandle null_handle;
  struct Stream {
    const Stdio& spec;
    UniqueFd& parent;
    DWORD std_id;
    bool child_reads;
  } streams[] = {
      {opts.in, proc->in_, STD_INPUT_HANDLE, true},
      {opts.out, proc->out_, STD_OUTPUT_HANDLE, false},
      {opts.err, proc->err_, STD_ERROR_HANDLE, false},
  };
  for (int i = 0; i < 3; ++i) {
    Stream& s = streams[i];
    switch (s.spec.mode) {
      case Stdio::Mode::Inherit: {
        HANDLE h = GetStdHandle(s.std_id);
        if (h && h != INVALID_HANDLE_VALUE) child[i].Reset(Inheritable(h));
        break;
      }
      case Stdio::Mode::Null: {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        child[i].Reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                   nullptr));
        if (!child[i]) return Fail(Win32Error("open", "NUL"));
        break;
      }
      case Stdio::Mode::Pipe: {
        HANDLE rd = nullptr, wr = nullptr;
        if (!CreatePipe(&rd, &wr, nullptr, 0)) return Fail(Win32Error("pipe", ""));
        UniqueHandle r(rd), w(wr);
        UniqueHandle& mine = s.child_reads ? w : r;
        UniqueHandle& theirs = s.child_reads ? r : w;
        child[i].Reset(Inheritable(theirs.get()));
        if (!child[i]) return Fail(Win32Error("pipe", ""));
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(mine.get()),
                                 (s.child_reads ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
        if (fd < 0) return Fail(Error::FromErrno("pipe", errno));
        mine.release();
        s.parent.Reset(fd);
        break;
      }
      case Stdio::Mode::Fd: {
        HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(s.spec.fd));
        if (h == INVALID_HANDLE_VALUE) return Fail(Error::FromErrno("dup", EBADF));
        child[i].Reset(Inheritable(h));
        if (!child[i]) return Fail(Win32Error("dup", ""));
        break;
      }
    }
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child[0].get();
  si.StartupInfo.hStdOutput = child[1].get();
  si.StartupInfo.hStdError = child[2].get();
  std::vector<HANDLE> inherit;
  for (auto& h : child) {
    if (h) inherit.push_back(h.get());
  }
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return Fail(Win32Error("fork/exec", *prog));
  }
  struct AttrCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrCleanup() { DeleteProcThreadAttributeList(a); }
  } attr_cleanup{attrs};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (!inherit.empty()) {
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return Fail(Win32Error("fork/exec", *prog));
    }
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    si.lpAttributeList = attrs;
  }
  if (opts.new_session) flags |= CREATE_NEW_PROCESS_GROUP;

  std::wstring app = Widen(*prog);
  std::wstring cmdline;
  std::optional<std::vector<std::string>> shim;
  if (IsBatchFile(*prog)) shim = ShimCommand(*prog);
  if (shim) {
    // An npm shim: its program runs directly, and cmd.exe never sees the
    // arguments.
    app = Widen(shim->front());
    std::vector<std::string> argv = *shim;
    argv.insert(argv.end(), opts.argv.begin() + 1, opts.argv.end());
    for (size_t i = 0; i < argv.size(); ++i) {
      if (i) cmdline += L' ';
      AppendQuotedArg(cmdline, Widen(argv[i]));
    }
  } else if (IsBatchFile(*prog)) {
    // CreateProcessW would hand it to cmd.exe with our C-runtime quoting,
    // which cmd.exe does not honour: name cmd.exe ourselves, by its path.
    app = Widen(SystemProgram("cmd.exe"));
    std::vector<std::wstring> args;
    for (size_t i = 1; i < opts.argv.size(); ++i) args.push_back(Widen(opts.argv[i]));
    auto line = BatchCommandLine(app, Widen(*prog), args);
    if (!line) return Fail(line.error());
    cmdline = std::move(*line);
  } else {
    for (size_t i = 0; i < opts.argv.size(); ++i) {
      if (i) cmdline += L' ';
      AppendQuotedArg(cmdline, Widen(opts.argv[i]));
    }
  }
  UniqueHandle job;
  if (opts.own_job) {
    auto made = CreateKillOnCloseJob();
    if (!made) return Fail(made.error());
    job = std::move(*made);
    flags |= CREATE_SUSPENDED;
  }
  std::wstring env_block;
  if (opts.env) {
    for (const auto& e : *opts.env) {
      env_block += Widen(e);
      env_block += L'\0';
    }
    env_block += L'\0';
    if (opts.env->empty()) env_block += L'\0';
  }
  std::wstring wcwd = Widen(opts.cwd);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, !inherit.empty(),
                      flags, opts.env ? env_block.data() : nullptr,
                      opts.cwd.empty() ? nullptr : wcwd.c_str(), &si.StartupInfo, &pi)) {
    DWORD e = GetLastError();
    if (!opts.cwd.empty() && GetFileAttributesW(wcwd.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return Fail(Win32Error("chdir", opts.cwd, e));
    }
    return Fail(Win32Error("fork/exec", *prog, e));
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (job) {
    if (auto st = StartInJob(job.get(), process.get(), thread.get()); !st) {
      return Fail(Error::Wrap("fork/exec " + *prog, st.error()));
    }
    proc->job_ = std::shared_ptr<void>(job.release(), [](void* h) { CloseHandle(h); });
  }
  proc->pid_ = static_cast<pid_t>(pi.dwProcessId);
  proc->handle_ = std::shared_ptr<void>(process.release(), [](void* h) { CloseHandle(h); });
  return proc;
}

void Process::AwaitExit() {
  // The handle stays open until the Process goes, so the id is not reused.
  if (handle_) WaitForSingleObject(handle_.get(), INFINITE);
  EndJob(job_);
}

ExitStatus Process::Wait() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (reaped_) return status_;
  }
  // The handle keeps the process id from being reused until it is closed,
  // so waiting outside the lock is safe.
  WaitForSingleObject(handle_.get(), INFINITE);
  EndJob(job_);
  std::lock_guard<std::mutex> g(mu_);
  if (!reaped_) {
    DWORD code = 0;
    if (GetExitCodeProcess(handle_.get(), &code)) status_.code = static_cast<int>(code);
    reaped_ = true;
  }
  return status_;
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard<std::mutex> g(mu_);
  if (reaped_) return status_;
  if (!handle_ || WaitForSingleObject(handle_.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
  EndJob(job_);
  DWORD code = 0;
  if (GetExitCodeProcess(handle_.get(), &code)) status_.code = static_cast<int>(code);
  reaped_ = true;
  return status_;
}

// Windows has no signals between processes: an interrupt becomes CTRL_BREAK
// for the child's process group (the only console event a group started with
// CREATE_NEW_PROCESS_GROUP receives); everything else terminates it.
void Process::Signal(int sig) {
  std::lock_guard<std::mutex> g(mu_);
  if (reaped_ || !handle_) return;
  if (sig == SIGINT) {
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
    return;
  }
  TerminateProcess(handle_.get(), 1);
}

void Process::Kill() {
  std::lock_guard<std::mutex> g(mu_);
  if (!reaped_ && handle_) TerminateProcess(handle_.get(), 1);
}

void Process::KillTree() {
  std::lock_guard<std::mutex> g(mu_);
  if (pid_ <= 0) return;
  // The job holds the whole tree, also what the parent ids no longer lead
  // to (a process whose parent has ended). The sweep through the parent ids
  // is left for a child without one, or a job that did not empty in time.
  if (TerminateJob(job_.get(), kJobEndLimit)) return;
  // While this handle is open the id cannot be reused, even after the exit.
  KillProcessTree(pid_);
  if (handle_) TerminateProcess(handle_.get(), 1);
}

}  // namespace pelorin::platform
