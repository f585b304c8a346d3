// Reading a JSON number into a field of a fixed width without losing it.
//
// A value from outside (the install-config trailer, a service answer) that
// does not fit its field must make the whole record unusable, never be cut
// to another value: NumberAs throws the JSON library's type_error for it, as
// for a value that is no number at all, so the record's usual "bad JSON"
// road handles both.
#pragma once
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace json_number {

[[noreturn]] inline void ThrowTypeError(const nlohmann::json& value, const char* key,
                                        const std::string& what) {
  throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\": " + what, &value);
}

// `value` as T: an integer must fit T; a floating-point number is truncated
// toward zero and must then fit.  Any other JSON type, or a number that does
// not fit, throws nlohmann::json::type_error naming `key`.
template <typename T>
T NumberAs(const nlohmann::json& value, const char* key) {
  using Limits = std::numeric_limits<T>;
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    if (n <= static_cast<uint64_t>(Limits::max())) return static_cast<T>(n);
  } else if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    if (n >= static_cast<int64_t>(Limits::min()) &&
        (n < 0 || static_cast<uint64_t>(n) <= static_cast<uint64_t>(Limits::max()))) {
      return static_cast<T>(n);
    }
  } else if (value.is_number_float()) {
    const double t = std::trunc(value.get<double>());
    const double upper = std::ldexp(1.0, Limits::digits);  // max + 1, exact
    const double lower = Limits::is_signed ? -upper : 0.0;
    if (t >= lower && t < upper) return static_cast<T>(t);
  } else {
    ThrowTypeError(value, key, std::string("type must be number, but is ") + value.type_name());
  }
  ThrowTypeError(value, key, "number out of range: " + value.dump());
}

}  // namespace json_number
