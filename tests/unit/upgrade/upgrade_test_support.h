#pragma once
// Small helpers of the upgrade tests: scoped environment variables, file
// contents and directory listings.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace pelorin::upgrade::testing {

using ::pelorin::testing::ScopedEnv;

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names in a directory, sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A package that passes the upgrade's trial run as release `version`: a shell
// script that answers -h and --version the way the runner does and otherwise
// runs `body`.
inline std::string RunnerScript(const std::string& body, const std::string& version) {
  return "#!/bin/sh\nif [ \"$1\" = -h ]; then printf 'Usage of pelorin-runner:\\n  -api-url "
         "string\\n' >&2; exit 0; fi\nif [ \"$1\" = --version ]; then echo 'pelorin-runner-client " +
         version + "'; exit 0; fi\n" + body;
}
// Such a package that does nothing else; `tag` tells packages apart.
inline std::string RunnerBuild(const std::string& tag, const std::string& version) {
  return RunnerScript("# " + tag + "\n", version);
}

}  // namespace pelorin::upgrade::testing
