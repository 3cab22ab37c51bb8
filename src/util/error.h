// Errors travel as values: an operation returns its result or an Error holding the text the
// user sees. Nothing throws across module boundaries.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace nimbo {

struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

/// The failed form of any Result: `return Fail("Cannot parse JSON. " + body);`
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace nimbo
