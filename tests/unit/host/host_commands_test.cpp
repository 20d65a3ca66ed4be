// Remote commands against a fake control plane: exactly once per id,
// postponed restarts, superseding, failures and lastError.

#include <gtest/gtest.h>

#include "fake_control.h"
#include "host/host.h"
#include "state/state_store.h"
#include "support/temp_dir.h"

namespace pelorin::host {
namespace {

using testing::FakePlane;

class HostCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    plane_ = std::make_shared<FakePlane>();
    host_ = NewHost(testing::testConfig(dir_.path()), testing::fakeOptions(plane_));
    host_->updateState([](state::State& s) {
      s.AgentToken = "pa_s";
      s.RunnerToken = "pr_s";
    });
    ASSERT_TRUE(host_->bootstrap(Context::Background()));
  }

  void apply(const std::string& id, const std::string& kind, json::Json payload = nullptr) {
    json::Json c = {{"id", id}, {"kind", kind}};
    if (!payload.is_null()) c["payload"] = payload;
    host_->applyCommand(Context::Background(), c);
  }
  std::vector<testing::AckCall> acks() {
    std::lock_guard<std::mutex> g(plane_->mu);
    return plane_->acks;
  }

  pelorin::testing::TempDir dir_;
  std::shared_ptr<FakePlane> plane_;
  std::unique_ptr<Host> host_;
};

TEST_F(HostCommands, SameIdRunsOnceAndIsAnsweredFromTheRecord) {
  apply("cmd_1", "pause");
  EXPECT_TRUE(host_->isPaused());
  host_->setPaused(false);
  apply("cmd_1", "pause");
  EXPECT_FALSE(host_->isPaused()) << "the second delivery must not execute";

  auto a = acks();
  ASSERT_EQ(a.size(), 2u);
  for (const auto& ack : a) {
    EXPECT_EQ(ack.id, "cmd_1");
    EXPECT_EQ(ack.status, "applied");
    EXPECT_EQ(ack.result, (json::Json{{"kind", "pause"}}));
    EXPECT_FALSE(ack.error);
  }
  // The record is in the state file, which is what protects a restarted runner.
  auto onDisk = state::StateStore(host_->cfg().StateFile, "").Load();
  ASSERT_TRUE(onDisk);
  ASSERT_EQ(onDisk->AppliedCommands.count("cmd_1"), 1u);
  EXPECT_EQ(onDisk->AppliedCommands.at("cmd_1").Kind, "pause");
}

TEST_F(HostCommands, CommandWithoutIdIsAppliedEveryTime) {
  apply("", "pause");
  host_->setPaused(false);
  apply("", "pause");
  EXPECT_TRUE(host_->isPaused());
  EXPECT_TRUE(host_->getState().AppliedCommands.empty());
}

TEST_F(HostCommands, FailuresAreAcknowledgedAndNotRemembered) {
  const struct {
    const char* kind;
    const char* error;
    bool setsLastError;
  } cases[] = {
      {"reboot", "不支持的 Runner 命令: reboot", true},
      {"status", "Quandrel 会话尚未就绪", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    host_->setLastError("");
    apply(std::string("id_") + c.kind, c.kind);
    apply(std::string("id_") + c.kind, c.kind);
    auto a = acks();
    ASSERT_GE(a.size(), 2u);
    for (size_t i = a.size() - 2; i < a.size(); ++i) {
      EXPECT_EQ(a[i].status, "failed");
      EXPECT_TRUE(a[i].result.is_null());
      EXPECT_EQ(a[i].error, std::optional<std::string>(c.error));
    }
    EXPECT_EQ(host_->getLastError(), c.setsLastError ? c.error : "");
    EXPECT_EQ(host_->getState().AppliedCommands.count(std::string("id_") + c.kind), 0u);
  }
}

TEST_F(HostCommands, RestartDuringTurnWaitsAndPauseSupersedesIt) {
  host_->setBusy(true);
  apply("cmd_r", "restart");
  EXPECT_TRUE(acks().empty()) << "a postponed command is acknowledged after the turn";

  apply("cmd_p", "pause");
  auto a = acks();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].id, "cmd_r");
  EXPECT_EQ(a[0].status, "failed");
  EXPECT_EQ(a[0].error, std::optional<std::string>("pause supersedes deferred command"));
  EXPECT_EQ(a[1].id, "cmd_p");
  EXPECT_EQ(a[1].status, "applied");

  host_->setBusy(false);
  host_->drainDeferred(Context::Background());
  EXPECT_EQ(acks().size(), 2u) << "a superseded command is gone";
}

TEST_F(HostCommands, CancelTurnWithoutSessionSucceeds) {
  apply("cmd_x", "cancel_turn");
  auto a = acks();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].status, "applied");
  EXPECT_EQ(a[0].result, (json::Json{{"kind", "cancel_turn"}}));
}

}  // namespace
}  // namespace pelorin::host
