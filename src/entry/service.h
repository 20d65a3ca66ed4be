#pragma once
// `program service ...`: the runner as a Windows service.
//
//   service install NAME [--start=auto|demand] -- RUNNER-FLAGS...
//                                             registers the service (started
//                                             with the system unless demand;
//                                             restart on failure)
//   service uninstall NAME                    stops and removes it
//   service run NAME -- RUNNER-FLAGS...       the entry the service control
//                                             manager starts
//
// The service's data folder is %ProgramData%\Pelorin\NAME (owner-only): its
// log (logs\runner.log, rotated by size) and the credentials taken out of
// the stored command line (credentials.json).

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::entry {

// Runs the runner with `flags` as its command line and returns its exit
// code, having written the exit record (main's flow without the startup
// upgrade and without a console).
using RunnerMain = std::function<int(const std::vector<std::string>& flags)>;

// The exit code of the command; nullopt where the command does not exist
// (on POSIX the word "service" is a plain argument like any other).
std::optional<int> RunServiceCommand(const std::vector<std::string>& args, const std::string& version,
                                     const RunnerMain& runner);

}  // namespace pelorin::entry
