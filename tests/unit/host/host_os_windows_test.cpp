// The Windows forms of the host's OS services under wine: the machine name,
// path resolution on a case-insensitive file system, the attachment file and
// the agent CLI's program check.

#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "host/attachments.h"
#include "host/host.h"
#include "host/host_os.h"
#include "host/paths.h"
#include "host/session_helpers.h"
#include "agentconfig/runner_spec.h"
#include "state/file_lock.h"
#include "state/runtime.h"
#include "state/state_store.h"
#include "platform/fs.h"
#include "support/temp_dir.h"
#include "support/windows/owner_only.h"

namespace pelorin::host {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST(WindowsHostname, TheNameWinsockGives) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf), 0);
  WSACleanup();
  EXPECT_EQ(lower(hostname()), lower(buf));
}

TEST(WindowsPaths, OneSpellingPerDirectory) {
  pelorin::testing::TempDir dir;
  dir.Write("Real/Skills/.keep", "");
  const std::string real = resolvePath(dir.Join("Real/Skills"));
  // A drive path in the plain form, with backslashes: no "\\?\" prefix.
  ASSERT_GE(real.size(), 3u);
  EXPECT_EQ(real[1], ':') << real;
  EXPECT_EQ(real.find('/'), std::string::npos) << real;
  EXPECT_TRUE(samePath(dir.Join("real/SKILLS"), dir.Join("Real/Skills/")));
  EXPECT_TRUE(samePath(dir.Join("REAL/x/../skills"), dir.Join("Real/Skills")));
  EXPECT_FALSE(samePath(dir.Join("Real/Skills"), dir.Join("Real/Other")));
  EXPECT_EQ(resolveSet({dir.Join("real/skills"), dir.Join("Real/Skills"), ""}).size(), 1u);
}

TEST(WindowsAttachmentFile, KeepsTheBytesAsWritten) {
  pelorin::testing::TempDir dir;
  const std::string path = dir.Join("a.bin");
  dir.Write("a.bin", "longer old content that is truncated");
  const std::string data("line\nnext\r\nend\x1a\0tail", 20);
  {
    auto file = createPrivateFile(path);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(platform::WriteAll(file->get(), data));
  }
  EXPECT_EQ(*platform::ReadFile(path), data);
  EXPECT_FALSE(createPrivateFile(dir.Join("missing/a.bin")));
}

// Every file that holds a credential, written the way the runner writes it,
// and the runner's own folder, in a working directory whose folder would
// pass a broad entry on: each is owner-only.
TEST(WindowsOwnerOnlyFiles, EveryCredentialFileAndTheRunnersFolder) {
  pelorin::testing::TempDir dir;
  ASSERT_TRUE(pelorin::testing::GrantEveryoneInherited(dir.path()));
  const std::string own = dir.Join(".pelorin");
  const std::string stateFile = platform::JoinPath(own, "runner-state.json");
  // The state file's lock comes first in a run, and makes the folder.
  state::FileLock lock(stateFile + ".lock", "状态文件");
  ASSERT_TRUE(lock.Acquire());
  state::StateStore store(stateFile, "");
  state::State st;
  st.AgentToken = "pa_secret";
  ASSERT_TRUE(store.Save(st));
  const std::string marker = state::runtimeMarkerPath(dir.path());
  ASSERT_TRUE(state::writeRuntimeMarker(marker, static_cast<pid_t>(GetCurrentProcessId()), "q",
                                        dir.path(), "s"));
  const std::string configDir = platform::JoinPath(own, "quandrel-config");
  agentconfig::RunnerSpec spec;
  spec.ModelConfig = json::Json{{"api_key", "sk-secret"}};
  ASSERT_TRUE(spec.Install(configDir, dir.path(), dir.Join("skills")));
  auto mcp = writeMCPConfigFile(configDir, json::Json{{"team", "token"}});
  ASSERT_TRUE(mcp) << mcp.error().message();
  const std::string attachment = dir.Join("attachment.bin");
  {
    auto file = createPrivateFile(attachment);
    ASSERT_TRUE(file) << file.error().message();
  }
  for (const std::string& path : {own, stateFile, marker, platform::JoinPath(configDir, "model_config.json"),
                                  *mcp, attachment}) {
    EXPECT_EQ(pelorin::testing::OwnerOnlyFault(path), "") << path;
  }
}

TEST(WindowsProgramFile, FilesOnly) {
  pelorin::testing::TempDir dir;
  dir.Write("bin/quandrel.exe", "MZ");
  EXPECT_TRUE(isProgramFile(dir.Join("bin/quandrel.exe")));
  EXPECT_TRUE(isProgramFile(dir.Join("BIN/QUANDREL.EXE")));
  EXPECT_FALSE(isProgramFile(dir.Join("bin")));
  EXPECT_FALSE(isProgramFile(dir.Join("bin/missing.exe")));
}

// A remote file name must not open a device ("NUL" would swallow the download
// and report it staged), write into a data stream of another file
// ("a.txt:s"), or lose its trailing dots on disk while the prompt names them.
TEST(WindowsAttachmentName, DeviceNamesAndStreamsBecomePlainFiles) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"Com1.log", "_Com1.log"},
      {"lpt9", "_lpt9"},
      {"COM\xC2\xB9.txt", "_COM\xC2\xB9.txt"},
      {"CON .log", "_CON .log"},
      {"CONOUT$", "_CONOUT$"},
      {"console.txt", "console.txt"},
      {"com10", "com10"},
      {"a.txt:stream", "a.txt_stream"},
      {"x<y>|\"z?*.txt", "x_y___z__.txt"},
      {"tab\there", "tab_here"},
      {"name. . .", "name"},
      {"...", "attachment"},
      {"dir\\CON", "_CON"},
      {std::string(254, 'x') + ". y", std::string(254, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safeAttachmentName(c.in), c.out);
  }
}

TEST(WindowsAttachmentName, StagedUnderItsOwnName) {
  pelorin::testing::TempDir dir;
  for (const char* name : {"NUL", "a.txt:s", "end."}) {
    SCOPED_TRACE(name);
    const std::string path = platform::JoinPath(dir.path(), safeAttachmentName(name));
    {
      auto file = createPrivateFile(path);
      ASSERT_TRUE(file);
      ASSERT_TRUE(platform::WriteAll(file->get(), "data"));
    }
    EXPECT_EQ(*platform::ReadFile(path), "data");
    EXPECT_TRUE(platform::IsRegularFile(path));
  }
}

}  // namespace
}  // namespace pelorin::host
