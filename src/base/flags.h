#pragma once
// A command-line flag parser: flags written with one or two dashes, a value
// after "=" or as the next argument, booleans alone, parsing stops at the
// first argument that is not a flag. "-h"/"-help" prints the usage and gives
// an error of kind HelpRequested; a bad flag prints its message and the usage.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorin {

class FlagSet {
 public:
  enum class Kind { String, Bool, Float, List };
  struct Info {
    std::string name;
    Kind kind;
    std::string default_text;  // as the usage shows it; empty when none
    std::string usage;
    std::string env;  // the environment variable that gives the default, if any
  };

  explicit FlagSet(std::string name);

  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);
  void Float(std::string name, double* target, double def, std::string usage);
  // The usage never shows this flag's default (a secret taken from the
  // environment, for instance).
  void HideDefault(std::string_view name);
  // The usage names `variable` as where the flag's default comes from.
  void SetEnv(std::string_view name, std::string variable);
  // Text printed after the flags in the usage (subcommands, for instance).
  void SetEpilogue(std::string text) { epilogue_ = std::move(text); }
  // Repeatable: each use appends its value unchanged.
  void List(std::string name, std::vector<std::string>* target, std::string usage);

  Status Parse(const std::vector<std::string>& args);
  // Arguments left after the first non-flag.
  const std::vector<std::string>& Rest() const { return rest_; }
  // True when the flag was given on the command line.
  bool Given(std::string_view name) const;

  std::string Usage() const;
  std::vector<Info> Flags() const;  // sorted by name
  // Where usage and error text go; standard error by default.
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

 private:
  struct Flag {
    Info info;
    std::function<Status(std::string_view)> set;
  };
  Status Fail(std::string message);
  void Print(std::string_view s) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> given_;
  std::vector<std::string> rest_;
  std::function<void(std::string_view)> out_;
  std::string epilogue_;
};

}  // namespace pelorin
