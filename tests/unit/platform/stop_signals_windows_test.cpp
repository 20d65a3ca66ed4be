// Console control events as stop signals, under wine: a child that takes
// them the way the runner does (support/windows/runner_stand_in.cpp), in a
// process group of its own, is sent console events for its group.
//
// Wine 8 delivers Ctrl+C to a process group (0 meaning the sender's own
// group, not the whole console) and honours both the Ctrl+C switch-off of a
// new group and SetConsoleCtrlHandler(nullptr, FALSE); it refuses to
// generate Ctrl+Break (ERROR_INVALID_HANDLE), and has no close, log-off or
// shut-down events to send.

#include "platform/stop_signals_windows.h"

#include <gtest/gtest.h>

#include <iostream>
#include <stop_token>

#include "support/temp_dir.h"
#include "support/windows/stand_in.h"

namespace pelorin::platform {
namespace {

using ::pelorin::testing::ReadWhole;
using ::pelorin::testing::StandInPath;
using ::pelorin::testing::StartedProcess;
using ::pelorin::testing::WaitForFile;

TEST(ConsoleStopSignals, AnEventToTheChildsGroupStopsItOnceAndASecondIsHeld) {
  ASSERT_TRUE(::pelorin::testing::EnsureConsole()) << GetLastError();
  // Windows itself sends Ctrl+C to the whole console whatever the group:
  // this process holds it instead of ending.
  HoldStopSignals();
  struct Case {
    const char* name;
    DWORD event;
  } cases[] = {{"Ctrl+C", CTRL_C_EVENT}, {"Ctrl+Break", CTRL_BREAK_EVENT}};
  for (const auto& c : cases) {
    ::pelorin::testing::TempDir dir;
    const std::string ready = dir.Join("ready");
    // A new group starts with Ctrl+C switched off; taking the stop signals
    // switches it back on.
    StartedProcess child(StandInPath(), "stop \"" + ready + "\"", CREATE_NEW_PROCESS_GROUP);
    ASSERT_TRUE(child.started()) << c.name;
    ASSERT_TRUE(WaitForFile(ready)) << c.name;

    if (!GenerateConsoleCtrlEvent(c.event, child.pid())) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << c.name;
      std::cout << c.name << ": this console cannot generate the event (wine)\n";
      continue;
    }
    ASSERT_TRUE(WaitForFile(ready + ".reason")) << c.name;
    EXPECT_EQ(ReadWhole(ready + ".reason"), "signal:interrupt") << c.name;
    // Unhandled, a second event would end it with STATUS_CONTROL_C_EXIT;
    // held, it waits for the next taker.
    ASSERT_TRUE(GenerateConsoleCtrlEvent(c.event, child.pid())) << c.name;
    ASSERT_TRUE(WaitForFile(ready + ".second")) << c.name;
    EXPECT_EQ(ReadWhole(ready + ".second"), "signal:interrupt") << c.name;
    EXPECT_EQ(child.Wait(), 0u) << c.name;
  }
  while (TakeStopSignal(Duration::zero()) != 0) {
  }
}

TEST(ConsoleStopSignals, HeldEventsAreTakenOnceEachAndTheWaitEndsAtTheStopRequest) {
  ASSERT_TRUE(::pelorin::testing::EnsureConsole()) << GetLastError();
  HoldStopSignals();
  // To this process's own group: delivered to its handler on a thread of
  // the system's, taken here.
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  EXPECT_EQ(TakeStopSignal(std::chrono::seconds(60)), SIGINT);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(TakeStopSignal(std::chrono::hours(1), stop.get_token()), 0);
}

}  // namespace
}  // namespace pelorin::platform
