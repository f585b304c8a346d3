/*
 * Parses long command-line options into typed values kept per name. The Add* calls go through
 * Declare, which stores the default as both default and current value; the default's variant
 * alternative then fixes the option's type. Parse splits each argument into a name and value text
 * and hands them to Apply, which converts by that type and records failures in errors_. The Get*
 * accessors read back the held value, whether given or default.
 */
#include "common/cmdline.h"

#include <charconv>
#include <optional>

namespace cmdline {
namespace {

// Accepts the whole text as base 10 or nothing: from_chars takes no leading space or '+', stops at
// the first non-digit ("12abc" leaves ptr at 'a') and flags out-of-range input ("2147483648" as
// int32) through ec.
template <typename T>
std::optional<T> ParseWhole(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (!std::is_signed<T>::value && text[0] == '-') return std::nullopt;
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

void Parser::Declare(const std::string& name, Value default_value) {
  options_[name] = Option{default_value, default_value, false};
}

void Parser::AddInt32(const std::string& name, int32_t default_value) {
  Declare(name, default_value);
}

void Parser::AddUint64(const std::string& name, uint64_t default_value) {
  Declare(name, default_value);
}

void Parser::AddText(const std::string& name, const std::string& default_value) {
  Declare(name, default_value);
}

void Parser::Apply(const std::string& name, const std::string& text) {
  Option& option = options_.at(name);
  std::optional<Value> value;
  if (std::holds_alternative<int32_t>(option.default_value)) {
    if (auto n = ParseWhole<int32_t>(text)) value = *n;
  } else if (std::holds_alternative<uint64_t>(option.default_value)) {
    if (auto n = ParseWhole<uint64_t>(text)) value = *n;
  } else {
    value = text;
  }
  // On failure value and given stay untouched, so an earlier good value survives.
  if (!value) {
    errors_.push_back("option value is invalid: --" + name + "=" + text);
    return;
  }
  option.value = std::move(*value);
  option.given = true;
}

bool Parser::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return Parse(args);
}

bool Parser::Parse(const std::vector<std::string>& args) {
  const size_t errors_before = errors_.size();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An argument without "--", such as "-x" or "file", is recorded as an error and skipped.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      errors_.push_back(!arg.empty() && arg[0] == '-' ? "short options are not supported: " + arg
                                                      : "unexpected argument: " + arg);
      continue;
    }
    const size_t eq = arg.find('=');
    // For "--n=5", eq is 3 and the name is "n"; the value is everything after that first '='.
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (options_.find(name) == options_.end()) {
      errors_.push_back("undefined option: --" + name);
      continue;
    }
    if (eq != std::string::npos) {
      Apply(name, arg.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is consumed even if it has dashes: "--a --b" sets a to "--b".
      Apply(name, args[++i]);
    } else {
      errors_.push_back("option needs a value: --" + name);
    }
  }
  // Only this call's errors count, since errors_ keeps those of earlier calls.
  return errors_.size() == errors_before;
}

const Parser::Option* Parser::Find(const std::string& name) const {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

bool Parser::Exist(const std::string& name) const {
  const Option* option = Find(name);
  return option && option->given;
}

int32_t Parser::GetInt32(const std::string& name) const {
  const Option* option = Find(name);
  const int32_t* v = option ? std::get_if<int32_t>(&option->value) : nullptr;
  return v ? *v : 0;
}

uint64_t Parser::GetUint64(const std::string& name) const {
  const Option* option = Find(name);
  const uint64_t* v = option ? std::get_if<uint64_t>(&option->value) : nullptr;
  return v ? *v : 0;
}

std::string Parser::GetText(const std::string& name) const {
  const Option* option = Find(name);
  const std::string* v = option ? std::get_if<std::string>(&option->value) : nullptr;
  return v ? *v : std::string();
}

}  // namespace cmdline
