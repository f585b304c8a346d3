// The command-line kit: long options with typed values.
//
// Options are declared by name with a type (int32, uint64 or text) and a
// default.  An option is given as "--name=value" (the value is everything
// after the first '=') or as "--name value" (the next argument is the value,
// whatever it looks like).  There are no short names and no flags without a
// value.
//
// Numbers must be the whole text in decimal: an optional '-' for int32, then
// digits, in range for the type ("12" converts, "12abc", " 12", "+12" and
// "" do not).  Text options take the value unchanged, empty included.
//
// Errors (an undeclared name, a short option such as -x, a word without
// leading dashes, a missing or unconvertible value) are collected in
// errors() and leave the option as it was; parsing goes on with the next
// argument.  An option given twice keeps its last good value.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace cmdline {

class Parser {
 public:
  using Value = std::variant<int32_t, uint64_t, std::string>;

  // Declares an option; declaring a name twice replaces the first.
  void AddInt32(const std::string& name, int32_t default_value = 0);
  void AddUint64(const std::string& name, uint64_t default_value = 0);
  void AddText(const std::string& name, const std::string& default_value = {});

  // Parses argv[1..argc-1] (argv[0] is the program).  True when there was no
  // error.  May be called again; values given earlier stay.
  bool Parse(int argc, const char* const* argv);
  bool Parse(const std::vector<std::string>& args);  // without the program name

  // Whether the option was given with a good value.
  bool Exist(const std::string& name) const;
  // The given value, else the default.  Asking with the wrong type or an
  // undeclared name gives the type's zero value.
  int32_t GetInt32(const std::string& name) const;
  uint64_t GetUint64(const std::string& name) const;
  std::string GetText(const std::string& name) const;

  const std::vector<std::string>& errors() const { return errors_; }

 private:
  struct Option {
    Value default_value;
    Value value;
    bool given = false;
  };
  void Declare(const std::string& name, Value default_value);
  void Apply(const std::string& name, const std::string& text);
  const Option* Find(const std::string& name) const;

  std::map<std::string, Option> options_;
  std::vector<std::string> errors_;
};

}  // namespace cmdline
