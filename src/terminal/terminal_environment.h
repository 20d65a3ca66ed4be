#pragma once
// The environment a remote shell gets: the runner's own, minus every variable
// that could hand the remote user the runner's or the agent's credentials.

#include <string>
#include <vector>

namespace pelorin::terminal {

// Filters `entries` ("NAME=value"). An entry without "=" is dropped; a name
// that, upper-cased, starts with PELORIN_, QUANDREL_, OPENAI_, ANTHROPIC_,
// AWS_, AZURE_ or GOOGLE_, or contains TOKEN, SECRET, PASSWORD, API_KEY or
// CREDENTIAL, is dropped. A later entry with the same name replaces an
// earlier one. The order of the result is not significant.
std::vector<std::string> terminalEnvironment(const std::vector<std::string>& entries);
// The same over this process's environment.
std::vector<std::string> terminalEnvironment();

// A Windows environment block: each entry as UTF-16 followed by one zero unit
// (entries holding a NUL character are skipped), then one more zero unit.
std::u16string windowsEnvironmentBlock(const std::vector<std::string>& entries);

}  // namespace pelorin::terminal
