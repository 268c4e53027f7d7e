#pragma once

#include <expected>
#include <string>
#include <string_view>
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
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error{std::move(message)}); }

// Passes an existing error on as the failed side of a Result.
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// The result, a failure's text led by a prefix that says what was being done
// ("Invalid URL: " + the parser's message).
template <class T>
Result<T> WithContext(std::string_view prefix, Result<T> result) {
  if (!result) result.error().message.insert(0, prefix);
  return result;
}

namespace detail {

// The value of a good Result, moved out and returned by value: the last
// expression of TRY's statement expression must not be a reference to the
// Result, which ends with the statement expression.
template <class T>
T TakeValue(std::expected<T, Error>&& result) {
  return std::move(*result);
}
inline void TakeValue(std::expected<void, Error>&&) {}

}  // namespace detail

}  // namespace qx

// Evaluates a Result; when it failed, returns its error from the calling
// function (whose return type is a Result), else gives its value:
//   auto answer = TRY(ApiCall(session, method, params));
//   TRY(ValidateName(name));
// (A GNU statement expression, which GCC and Clang both compile.)
#define TRY(...)                                                         \
  __extension__({                                                        \
    auto&& qxTryResult = (__VA_ARGS__);                                  \
    if (!qxTryResult) return ::qx::Fail(std::move(qxTryResult).error()); \
    ::qx::detail::TakeValue(std::move(qxTryResult));                     \
  })
