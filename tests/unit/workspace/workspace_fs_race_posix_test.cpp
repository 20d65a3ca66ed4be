// A directory of the workspace is swapped for a link to a directory outside
// it, over and over, while downloads, uploads, listings and deletions run
// through it. The checks see one state and the operation may meet the other;
// nothing may ever be read, listed, written or removed outside.

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "workspace/workspace_confined.h"
#include "workspace/workspace_fs.h"
#include "workspace/workspace_tree.h"

namespace pelorin::workspace {
namespace {

using testing::WorkspaceTree;

class ConfinementRace : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { forceOpenBeneathFallback(GetParam()); }
  void TearDown() override { forceOpenBeneathFallback(false); }
};

std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_P(ConfinementRace, SwappedDirectoryNeverLeadsOutside) {
  WorkspaceTree tree;
  namespace fs = std::filesystem;
  fs::create_directories(tree.real / "d");
  WorkspaceTree::Write(tree.real / "d" / "f", "inside");
  WorkspaceTree::Write(tree.outside / "f", "SECRET");
  WorkspaceTree::Write(tree.outside / "only-outside", "x");
  fs::create_directory_symlink(tree.outside, tree.real / "dlink");
  const auto before = Names(tree.outside);

  // The inside directory, wherever the swaps move it.
  int inside = open((tree.real / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(inside, 0);
  uniqueFd insideFd(inside);

  auto made = workspaceFS::newWorkspaceFS(tree.link.string());
  ASSERT_TRUE(made.has_value());
  auto wfs = *made;

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string a = (tree.real / "d").string(), b = (tree.real / "dlink").string();
    while (!stop.load()) {
      if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
        ADD_FAILURE() << "renameat2: " << strerror(errno);
        return;
      }
    }
  });

  std::atomic<int> escapes{0}, reads_ok{0}, reads_refused{0}, writes_ok{0}, lists_ok{0},
      deletes_ok{0};
  // A loaded machine can leave the swapper off its CPU for a whole run of
  // operations, all of them meeting one state: they go on past their 400
  // rounds until both states have been met (or the deadline passes).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto bothMet = [&] { return reads_ok.load() > 0 && reads_refused.load() > 0; };
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 400 || (!bothMet() && std::chrono::steady_clock::now() < deadline); i++) {
        if (auto f = wfs->OpenRead("/d/f")) {
          char buf[16] = {};
          ssize_t n = read(f->file.get(), buf, sizeof buf - 1);
          if (n != 6 || std::string(buf) != "inside") escapes++;
          reads_ok++;
        } else {
          reads_refused++;
        }
        if (auto t = wfs->BeginWrite("/d/up-" + std::to_string(w))) {
          if ((*t)->Write("data") && (*t)->Commit()) writes_ok++;
        }
        if (auto l = wfs->List("/d")) {
          for (const auto& e : l->entries) {
            if (e.name == "only-outside") escapes++;
          }
          lists_ok++;
        }
        std::string victim = "victim-" + std::to_string(w);
        int fd = openat(insideFd.get(), victim.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
        if (wfs->Delete("/d/" + victim, false)) deletes_ok++;
      }
    });
  }
  for (auto& t : workers) t.join();
  stop = true;
  swapper.join();

  EXPECT_EQ(escapes.load(), 0);
  EXPECT_EQ(Names(tree.outside), before);
  EXPECT_EQ(WorkspaceTree::Read(tree.outside / "f"), "SECRET");
  // Both states were met, so the race was real.
  EXPECT_GT(reads_ok.load(), 0);
  EXPECT_GT(reads_refused.load(), 0);
  EXPECT_GT(writes_ok.load() + lists_ok.load() + deletes_ok.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(OpenBeneath, ConfinementRace, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
}  // namespace pelorin::workspace
