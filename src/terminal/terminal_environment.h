#pragma once
// The environment a remote shell gets: the runner's own, minus every variable
// that could hand the remote user the runner's or the agent's credentials.

#include <string>
#include <vector>

namespace pelorin::terminal {

// Filters `entries` ("NAME=value"). Dropped: an entry without "="; a name
// that, upper-cased, starts with PELORIN_, QUANDREL_, OPENAI_, ANTHROPIC_,
// AWS_, AZURE_, GOOGLE_ or GIT_, contains TOKEN, SECRET, PASSWORD, PASSWD,
// API_KEY, APIKEY, CREDENTIAL or AUTH (SSH_AUTH_SOCK among them), or ends
// in _PAT; a value holding a URL with a password ("scheme://user:pw@...").
// A later entry with the same name replaces an earlier one. The order of
// the result is not significant.
std::vector<std::string> terminalEnvironment(const std::vector<std::string>& entries);
// The same over this process's environment.
std::vector<std::string> terminalEnvironment();

// A Windows environment block: each entry as UTF-16 followed by one zero unit
// (entries holding a NUL character are skipped), then one more zero unit.
std::u16string windowsEnvironmentBlock(const std::vector<std::string>& entries);

}  // namespace pelorin::terminal
