#pragma once
// What the process does at start so that a shell of the same user (the
// remote terminal's among them) cannot read the runner's secrets, and so
// that many open files do not run into a low default limit.

#include <string>
#include <vector>

#include "base/error.h"

namespace pelorin::entry {

inline constexpr const char* kSecretVariables[] = {"PELORIN_AGENT_TOKEN", "PELORIN_JOIN_TOKEN"};

// Makes the process non-dumpable: other processes of the same user can no
// longer read its memory or its environment (/proc/<pid>/environ, mem) or
// attach to it, and it writes no core file. Programs it starts are not
// affected: exec makes them dumpable again.
Status MakeNonDumpable();

// Raises the soft limit of open descriptors to the hard limit.
Status RaiseDescriptorLimit();

// Overwrites in place, with '*', the values of the credential flags in
// argv[1..argc) so that the visible command line (/proc/<pid>/cmdline, ps)
// no longer shows them. The caller keeps a copy of the original arguments
// for anything that needs them (the upgrade hand-over).
void HideSecretArguments(int argc, char** argv);

// Overwrites in place, with '*', the values of PELORIN_AGENT_TOKEN and
// PELORIN_JOIN_TOKEN in this process's environment (what /proc/<pid>/environ
// shows) and removes them, so that no child inherits them. Call once the
// configuration has read them.
void HideSecretEnvironment();

}  // namespace pelorin::entry
