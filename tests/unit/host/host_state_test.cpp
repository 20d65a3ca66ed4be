// State saves: a copy never replaces a newer one on disk.

#include "host/state_saver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace pelorin::host {
namespace {

state::State withVersion(const char* v) {
  state::State s;
  s.ConfigVersion = v;
  return s;
}

TEST(StateSaver, OlderCopyArrivingLateIsSkipped) {
  pelorin::testing::TempDir dir;
  state::StateStore store(dir.Join("state.json"), "");
  StateSaver saver(store);
  saver.Save(2, withVersion("newer"));
  saver.Save(1, withVersion("older"));
  EXPECT_EQ(store.Load()->ConfigVersion, "newer");
  saver.Save(3, withVersion("newest"));
  EXPECT_EQ(store.Load()->ConfigVersion, "newest");
}

TEST(StateSaver, FailedSaveDoesNotBlockTheNextCopy) {
  pelorin::testing::TempDir dir;
  const std::string path = dir.Join("state.json");
  std::filesystem::create_directories(path + "/in-the-way");  // a directory where the file goes
  state::StateStore store(path, "");
  StateSaver saver(store);
  saver.Save(5, withVersion("lost"));
  std::filesystem::remove_all(path);
  // A copy numbered below the failed one is still newer than the file.
  saver.Save(4, withVersion("kept"));
  EXPECT_EQ(store.Load()->ConfigVersion, "kept");
}

}  // namespace
}  // namespace pelorin::host
