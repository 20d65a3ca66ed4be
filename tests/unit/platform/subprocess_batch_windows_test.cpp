// Batch files on Windows, under wine: real .cmd files found through PATHEXT
// (npm's shims and a batch file of one's own) given hostile prompts, which
// cmd.exe must neither run nor cut; and the system's words for a file that
// is no program.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs.h"
#include "platform/subprocess.h"
#include "support/build_paths.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelorin::platform {
namespace {

namespace fs = std::filesystem;

// The two forms npm writes: cmd-shim's current one and the one of npm 6.
constexpr const char* kCmdShim =
    "@ECHO off\r\n"
    "GOTO start\r\n"
    ":find_dp0\r\n"
    "SET dp0=%~dp0\r\n"
    "EXIT /b\r\n"
    ":start\r\n"
    "SETLOCAL\r\n"
    "CALL :find_dp0\r\n"
    "\r\n"
    "IF EXIST \"%dp0%\\node.exe\" (\r\n"
    "  SET \"_prog=%dp0%\\node.exe\"\r\n"
    ") ELSE (\r\n"
    "  SET \"_prog=node\"\r\n"
    "  SET PATHEXT=%PATHEXT:;.JS;=;%\r\n"
    ")\r\n"
    "\r\n"
    "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & \"%_prog%\"  "
    "\"%dp0%\\node_modules\\quandrel\\cli.js\" %*\r\n";
constexpr const char* kOlderShim =
    "@IF EXIST \"%~dp0\\node.exe\" (\r\n"
    "  \"%~dp0\\node.exe\"  \"%~dp0\\node_modules\\quandrel\\cli.js\" %*\r\n"
    ") ELSE (\r\n"
    "  @SETLOCAL\r\n"
    "  @SET PATHEXT=%PATHEXT:;.JS;=;%\r\n"
    "  node  \"%~dp0\\node_modules\\quandrel\\cli.js\" %*\r\n"
    ")\r\n";
// Batch files of one's own, which run through cmd.exe: one that passes more
// than a shim's command, and one that looks like a shim but sets a variable
// first (which must not be skipped).
constexpr const char* kPlainBatch = "@\"%~dp0helper.exe\" args \"%~dp0received.txt\" %*\r\n";
constexpr const char* kWrapperBatch =
    "@ECHO off\r\n"
    "SET QUANDREL_GREETING=hello\r\n"
    "\"%~dp0node.exe\" \"%~dp0node_modules\\quandrel\\cli.js\" %*\r\n";

std::string windowsPath(std::string p) {
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

// Prompts that cmd.exe would run, redirect, expand or cut.
const std::string kHostile[] = {
    "x\" & echo INJECTED> pwned.txt & rem \"",
    "x & echo INJECTED> pwned.txt",
    "a | echo INJECTED> pwned.txt",
    "\"",
    "\"\"",
    "a\"b\"c",
    "say \"hi\" & bye",
    "<input.txt",
    "> pwned.txt",
    ">> pwned.txt",
    "^",
    "a^&b",
    "^\"& echo INJECTED> pwned.txt",
    "!x!",
    "!PATH!",
    "(",
    ")",
    "(echo INJECTED> pwned.txt)",
    "trailing\\",
    "\\\\server\\share\\",
    "back\\\"slash",
    "",
    "two  spaces",
    "tab\there",
    "semi;colon,comma=equals",
    "\xe4\xbd\xa0\xe5\xa5\xbd \"\xe4\xb8\x96\xe7\x95\x8c\" & \xe5\x86\x8d\xe8\xa7\x81",
    "plain-word",
};
// Percent signs: passed whole only where cmd.exe does not parse the line.
const std::string kPercent[] = {"%PATH%", "%CD%", "%1 %* %~dp0", "100%", "%", "%%"};
const std::string kLineBreaks[] = {"line one\nline two", "a\r\nb", "x\r& echo INJECTED> pwned.txt"};

class BatchFileTest : public ::testing::Test {
 protected:
  // `script` as quandrel.cmd in bin, with the helper beside it as node.exe
  // (what an npm shim runs) and as helper.exe (what the plain batch runs).
  void install(const char* script) {
    fs::create_directories(bin / "node_modules" / "quandrel");
    fs::create_directories(work);
    std::ofstream(bin / "node_modules" / "quandrel" / "cli.js") << "// the CLI\n";
    fs::copy_file(testing::WindowsTreeHelper(), bin / "node.exe", fs::copy_options::skip_existing);
    fs::copy_file(testing::WindowsTreeHelper(), bin / "helper.exe", fs::copy_options::skip_existing);
    std::ofstream(bin / "quandrel.cmd", std::ios::binary | std::ios::trunc) << script;
  }
  // Runs "quandrel" (found as quandrel.cmd through PATH and PATHEXT) with
  // `args`; the arguments the program behind it received, one a line.
  Result<std::string> run(const std::vector<std::string>& args) {
    const fs::path got[] = {bin / "received.txt", bin / "node_modules" / "quandrel" / "cli.js.args"};
    for (const auto& f : got) fs::remove(f);
    SpawnOptions o;
    o.argv = {"quandrel"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = windowsPath(work.string());
    o.out = Stdio::Null();
    o.err = Stdio::Null();
    auto p = Spawn(o);
    if (!p) return Fail(p.error());
    ExitStatus st = (*p)->Wait();
    EXPECT_EQ(st.code, 0);
    std::stringstream text;
    for (const auto& f : got) {
      if (std::ifstream in(f, std::ios::binary); in) text << in.rdbuf();
    }
    return text.str();
  }
  bool injected() { return fs::exists(work / "pwned.txt") || fs::exists(bin / "pwned.txt"); }

  testing::TempDir dir;
  fs::path bin = fs::path(dir.Join("bin"));
  fs::path work = fs::path(dir.Join("work"));
  testing::ScopedEnv path{"PATH", (windowsPath(bin.string()) + ";C:\\windows\\system32").c_str()};
  testing::ScopedEnv pathext{"PATHEXT", ".COM;.EXE;.BAT;.CMD"};
};

TEST_F(BatchFileTest, AnNpmShimsProgramGetsEveryPromptWholeWithoutCmd) {
  for (const char* shim : {kCmdShim, kOlderShim}) {
    install(shim);
    std::vector<std::string> prompts(std::begin(kHostile), std::end(kHostile));
    prompts.insert(prompts.end(), std::begin(kPercent), std::end(kPercent));
    prompts.insert(prompts.end(), std::begin(kLineBreaks), std::end(kLineBreaks));
    std::string all;
    for (const auto& p : prompts) {
      auto got = run({"--system-prompt", p});
      ASSERT_TRUE(got) << p << ": " << got.error().message();
      EXPECT_EQ(*got, "--system-prompt\n" + p + "\n") << "prompt: " << p;
      EXPECT_FALSE(injected()) << "prompt: " << p;
      all += p + "\n";
    }
    auto got = run(prompts);  // all of them on one command line
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, all);
    EXPECT_FALSE(injected());
  }
}

TEST_F(BatchFileTest, AnyOtherBatchFileGetsEachPromptWholeOrRefusesALineBreak) {
  for (const char* batch : {kPlainBatch, kWrapperBatch}) {
    install(batch);
    std::string all;
    for (const auto& p : kHostile) {
      auto got = run({"--system-prompt", p});
      ASSERT_TRUE(got) << p << ": " << got.error().message();
      EXPECT_EQ(*got, "--system-prompt\n" + p + "\n") << "prompt: " << p;
      EXPECT_FALSE(injected()) << "prompt: " << p;
      all += p + "\n";
    }
    auto got = run(std::vector<std::string>(std::begin(kHostile), std::end(kHostile)));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, all);
    for (const auto& p : kLineBreaks) {
      auto refused = run({"--system-prompt", p});
      ASSERT_FALSE(refused) << p;
      EXPECT_NE(refused.error().message().find("argument 2 holds a line break"), std::string::npos)
          << refused.error().message();
      EXPECT_FALSE(fs::exists(bin / "received.txt"));
    }
    EXPECT_FALSE(injected());
  }
}

TEST(WindowsSpawnErrors, AFileThatIsNoProgramIsReportedInTheSystemsWords) {
  testing::TempDir dir;
  std::string fake = windowsPath(dir.Join("fake.exe"));
  std::ofstream(fake) << "not a program";
  SpawnOptions o;
  o.argv = {fake};
  auto p = Spawn(o);
  ASSERT_FALSE(p);
  const std::string& m = p.error().message();
  EXPECT_EQ(m.rfind("fork/exec " + fake + ": ", 0), 0u) << m;
  EXPECT_EQ(m.find("Input/output error"), std::string::npos) << m;
  EXPECT_EQ(m.find("%1"), std::string::npos) << m;
  EXPECT_GT(m.size(), ("fork/exec " + fake + ": ").size() + 3) << m;
}

}  // namespace
}  // namespace pelorin::platform
