// Command-line flags in the single-dash long form: "-name", "--name", "-name=value", and for text
// flags also "-name value". Parsing stops at the first word that is not a flag ("-" alone counts
// as a word) and after "--", which is consumed. Yes/no flags take a value only through "=".
// "-h" and "-help" ask for the listing unless a flag of that name is defined.
// A FlagSet is used by one thread; the pointers it hands out live as long as the set.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Defines a flag; the returned pointer holds its value after Parse.
  bool* Bool(const std::string& name, bool value, std::string usage);
  std::string* String(const std::string& name, std::string value, std::string usage);
  // A decimal integer ("-n 5", "-n=-3"); other text fails with
  // `invalid value "x" for flag -n: parse error` (or ": value out of range").
  int* Int(const std::string& name, int value, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string message;  // the parser's complaint for kError ("flag provided but not defined: -x")
  };
  // Parses args (without the program or command word). Afterwards Args() holds the words left.
  ParseResult Parse(const std::vector<std::string>& args);

  // Parse, then on kHelp the listing on standard error and exit status 0, on kError the complaint
  // and the listing on standard error and exit status 2.
  void ParseOrExit(const std::vector<std::string>& args);

  // The words after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of NAME:" followed by one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string usage;
    std::variant<std::unique_ptr<bool>, std::unique_ptr<std::string>, std::unique_ptr<int>> value;
    std::string default_text;
  };

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace base
