// Ending a Quandrel child's process tree on Windows, under wine with a
// Windows-built helper that starts a chain of itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "platform/proc.h"
#include "session/process_tree.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace pelorin::session {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A child as the session starts one, with `done` ended once it is reaped.
struct Child {
  std::unique_ptr<platform::Process> proc;
  Context done = Context::Background();
  std::thread waiter;
  ~Child() {
    if (waiter.joinable()) waiter.join();
  }
};

std::unique_ptr<Child> start(std::vector<std::string> argv) {
  platform::SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.in = platform::Stdio::Null();
  opts.out = platform::Stdio::Null();
  opts.err = platform::Stdio::Null();
  configureProcess(opts, "");
  auto p = platform::Spawn(opts);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  if (!p) return nullptr;
  auto c = std::make_unique<Child>();
  c->proc = std::move(*p);
  auto [ctx, cancel] = WithCancel(Context::Background());
  c->done = ctx;
  c->waiter = std::thread([proc = c->proc.get(), cancel] {
    proc->Wait();
    cancel();
  });
  return c;
}

// The helper's chain: pid-<depth> files, the deepest (pid-0) written last.
std::vector<int> chainPids(const fs::path& dir, int depth) {
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "pid-0"); }));
  std::vector<int> out;
  for (int d = depth; d >= 0; --d) {
    std::ifstream in(dir / ("pid-" + std::to_string(d)));
    int pid = 0;
    in >> pid;
    out.push_back(pid);
  }
  return out;
}

std::string windowsPath(std::string p) {
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

TEST(WindowsProcessTree, EndsTheRunningChildAndEveryDescendantBeforeReturning) {
  testing::TempDir dir;
  auto c = start({testing::WindowsTreeHelper(), windowsPath(dir.path()), "2"});
  ASSERT_TRUE(c);
  auto pids = chainPids(dir.path(), 2);
  ASSERT_EQ(pids.front(), c->proc->pid());
  for (int pid : pids) ASSERT_TRUE(platform::ProcessAlive(pid)) << pid;
  terminateProcessTree(c->proc.get(), c->done, 5s);
  EXPECT_TRUE(c->done.Done());
  for (int pid : pids) EXPECT_FALSE(platform::ProcessAlive(pid)) << pid;
}

TEST(WindowsProcessTree, WhatAChildStartedEndsWhenTheChildEnds) {
  // The child ends first (as when it crashed): its job takes its
  // descendants with it once its end is seen, and a later termination of
  // the tree finds nothing left to do.
  testing::TempDir dir;
  auto c = start({testing::WindowsTreeHelper(), windowsPath(dir.path()), "2"});
  ASSERT_TRUE(c);
  auto pids = chainPids(dir.path(), 2);
  c->proc->Kill();
  ASSERT_TRUE(c->done.WaitFor(30s));
  for (int pid : pids) EXPECT_FALSE(platform::ProcessAlive(pid)) << pid;
  terminateProcessTree(c->proc.get(), c->done, 5s);
  for (int pid : pids) EXPECT_FALSE(platform::ProcessAlive(pid)) << pid;
}

TEST(WindowsProcessTree, EndsADescendantWhoseParentHasAlreadyEnded) {
  testing::TempDir dir;
  auto c = start({testing::WindowsTreeHelper(), "orphan", windowsPath(dir.path())});
  ASSERT_TRUE(c);
  auto pids = chainPids(dir.path(), 2);
  ASSERT_TRUE(eventually([&] { return !platform::ProcessAlive(pids[1]); }));
  ASSERT_TRUE(platform::ProcessAlive(pids[2])) << "the orphan";
  terminateProcessTree(c->proc.get(), c->done, 5s);
  EXPECT_TRUE(c->done.Done());
  EXPECT_FALSE(platform::ProcessAlive(pids[0]));
  EXPECT_FALSE(platform::ProcessAlive(pids[2])) << "the orphan";
}

TEST(WindowsProcessTree, NoChildIsNothingToDo) {
  terminateProcessTree(nullptr, Context::Background(), 5s);  // returns at once, ends nothing
}

}  // namespace
}  // namespace pelorin::session
