#pragma once
// The runner's configuration: command-line flags and environment variables
// turned into one validated, fully resolved record. Built once at start and
// never changed afterwards.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/duration.h"
#include "base/url.h"

namespace pelorin::config {

struct Config {
  std::string APIURL;
  std::string AgentToken;
  std::string JoinToken;
  // The file a token was read from (--agent-token-file, or the service
  // manager's credentials directory); empty for a token given as a value.
  std::string AgentTokenFile;
  std::string JoinTokenFile;
  json::Json AgentCard = json::Json::object();
  std::string Workdir;
  std::string QuandrelBin;
  std::vector<std::string> QuandrelCommand;
  std::string QuandrelConfigDir;
  std::string StateFile;
  std::string LockFile;
  std::string Version;
  std::vector<std::string> Capabilities;
  bool EnableTerminal = false;
  bool EnableWorkspace = false;
  Duration PollInterval{};
  Duration HeartbeatInterval{};
  Duration LeaseInterval{};
  Duration TurnTimeout{};
  // How long a running turn may still finish and post its report after a
  // stop request, before it is left for redelivery.
  Duration ShutdownGrace = std::chrono::seconds(5);
  std::string LogLevel;
  std::string LogFormat;   // "text" or "json"
  std::string StatusAddr;  // HOST:PORT of the status endpoint; empty: none

  // The agent CLI argument list: QuandrelCommand, else QuandrelBin resolved,
  // else QuandrelBin trimmed as the only element.
  std::vector<std::string> quandrelArgv() const;
};

// Parses `args` (the arguments after the program name). A help request fails
// with an error of kind HelpRequested after the usage was printed.
Result<Config> LoadConfigWithVersion(const std::vector<std::string>& args,
                                     std::string_view version);

// The usage text that -h prints.
std::string UsageText();

// The flag definitions, for documentation: a flag set bound to scratch values.
std::vector<FlagSet::Info> FlagDefinitions();

// Where the values of the credential flags (agent-token, join-token) sit in
// `args` as LoadConfigWithVersion reads them: the argument's index and the
// value's offset within it. Lets the entry hide them from the visible
// command line.
struct ArgumentSpan {
  size_t index = 0;
  size_t offset = 0;
  bool operator==(const ArgumentSpan&) const = default;
};
std::vector<ArgumentSpan> secretArgumentSpans(const std::vector<std::string>& args);
// The same for the values of api-url, whose password is hidden.
std::vector<ArgumentSpan> apiURLArgumentSpans(const std::vector<std::string>& args);

// The environment variable trimmed, or the fallback when that is empty.
std::string envDefault(const char* name, std::string_view fallback);

Result<std::string> absolutePath(std::string_view path);
Result<std::vector<std::string>> resolveQuandrelCommand(std::string_view text);
Result<std::string> validateAPIURL(std::string_view text);
Result<URL> parseHTTPURL(std::string_view text);
Result<json::Json> buildCard(std::string_view card_text, std::string_view name,
                             std::string_view role_title, std::string_view description,
                             const std::vector<std::string>& responsibilities);

}  // namespace pelorin::config
