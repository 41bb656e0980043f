#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "helper/duration.h"

namespace corvane::helper {

// What Parse returns for -h or -help when no flag of that name is defined.
const Error& ErrHelp();  // "flag: help requested"

// The flags of one command, read the way the parent application writes them:
// -name value, -name=value, --name value or --name=value. Parsing stops at the
// first argument that is not a flag, or after a lone "--".
//
// Parse errors and the usage text go to `output`; the caller turns the outcome
// into an exit status, so nothing here ends the process.
class FlagSet {
 public:
  // `name` heads the usage text; commands use their own word.
  FlagSet(std::string name, std::ostream& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each binds `target`, which is set to `value` now and to the argument's
  // value by Parse; it must outlive the FlagSet.
  void StringVar(std::string* target, std::string name, std::string value, std::string usage);
  void Int64Var(int64_t* target, std::string name, int64_t value, std::string usage);
  void DurationVar(Duration* target, std::string name, Duration value, std::string usage);

  // Success, ErrHelp() after printing the usage, or the parse error, which has
  // already been printed together with the usage.
  Error Parse(std::span<const std::string> arguments);

  // The arguments left after the flags.
  std::span<const std::string> Args() const { return rest_; }

  void PrintUsage() const;

 private:
  struct Flag {
    std::string_view kind;
    std::string usage;
    std::string default_text;  // empty when the default is the kind's zero
    std::function<Error(std::string_view)> set;
  };

  void Define(std::string name, Flag flag);
  // Prints `err` and the usage; returns `err`.
  Error Report(Error err);

  std::string name_;
  std::ostream& output_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::span<const std::string> rest_;
};

// The exit status a command ends with after Parse failed: 0 for help, 2 for
// a usage error.
int FlagExitStatus(const Error& parse_error);

}  // namespace corvane::helper
