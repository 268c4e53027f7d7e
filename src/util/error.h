#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qx {

// An error as the user will read it: the text is printed after "Error: ".
struct Error {
  std::string message;
};

// A value or the error that prevented it.
template <class T = void>
using Result = std::expected<T, Error>;

// Builds the failed side of a Result from a message.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// Passes an existing error on as the failed side of a Result.
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace qx

// Evaluates a Result; when it failed, returns its error from the calling
// function (whose return type is a Result), else gives its value:
//   auto answer = TRY(ApiCall(session, method, params));
//   TRY(ValidateName(name));
// (A GNU statement expression, which GCC and Clang both compile.)
#define TRY(...)                                                      \
  __extension__({                                                     \
    auto&& qxTryResult = (__VA_ARGS__);                               \
    if (!qxTryResult) return ::qx::Fail(std::move(qxTryResult).error()); \
    std::move(qxTryResult).value();                                   \
  })
