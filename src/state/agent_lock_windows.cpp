#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win32.h"
#include "state/agent_lock.h"

namespace pelorin::state {
namespace {

using platform::UniqueHandle;

// Where the holders note their working directories: a folder every user
// can write, the same for all sessions.
std::filesystem::path noteFile(const std::string& name) {
  const wchar_t* base = _wgetenv(L"ProgramData");
  std::filesystem::path dir = base != nullptr && *base != L'\0' ? std::filesystem::path(base)
                                                               : std::filesystem::path(L"C:\\ProgramData");
  return dir / L"pelorin-runner" / L"agents" / std::filesystem::u8path(name + ".workdir");
}

std::string readNote(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class MutexLock final : public AgentLock {
 public:
  MutexLock(UniqueHandle mutex, std::filesystem::path note)
      : mutex_(std::move(mutex)), note_(std::move(note)) {}
  ~MutexLock() override {
    std::error_code ec;
    std::filesystem::remove(note_, ec);
  }

 private:
  UniqueHandle mutex_;
  const std::filesystem::path note_;
};

}  // namespace

Result<std::unique_ptr<AgentLock>> AgentLock::Acquire(const std::string& apiURL,
                                                      const std::string& agentID,
                                                      const std::string& workdir) {
  const std::string name = agentLockName(apiURL, agentID);
  const std::filesystem::path note = noteFile(name);
  // The mutex's existence is the claim: it lives while a holder has it open.
  const std::wstring global = platform::Widen("Global\\" + name);
  UniqueHandle mutex(CreateMutexW(nullptr, FALSE, global.c_str()));
  const DWORD code = GetLastError();
  // Another user's mutex cannot be opened at all: held as well.
  if ((mutex && code == ERROR_ALREADY_EXISTS) || (!mutex && code == ERROR_ACCESS_DENIED)) {
    return Fail(Error(ErrorKind::Host, agentLockMessage(agentID, readNote(note))));
  }
  if (!mutex) return Fail(platform::Win32Error("CreateMutexW", "Global\\" + name, code));
  std::error_code ec;
  std::filesystem::create_directories(note.parent_path(), ec);
  {
    std::ofstream out(note, std::ios::binary | std::ios::trunc);
    out << workdir;  // best effort: the claim holds without its note
  }
  return std::unique_ptr<AgentLock>(std::make_unique<MutexLock>(std::move(mutex), note));
}

}  // namespace pelorin::state
