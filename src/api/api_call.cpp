/*
 * Runs calls on a session after logging it in on demand. ApiCall returns the raw response with any
 * transport or server error, and ApiCallAsync returns the started job's number. The other helpers
 * read decoded JSON: GetIdFromObject finds an id, GetIntegerFromJsonObjectOr reads an integer
 * member (strings go through parseIntegerWithPrefix, which checks underscores with underscoresOk),
 * and DeepCopy copies a value only when EncodeJson can write it.
 */
#include "api/api_call.h"

#include <cmath>
#include <limits>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/responses.h"
#include "util/json.h"
#include "util/numbers.h"

namespace qx {

namespace {

namespace json = boost::json;

// Whether underscores in a base-prefixed integer text only separate digits
// (or follow the base prefix).
bool underscoresOk(std::string_view s) {
  // saw is the kind of the last character: '^' nothing yet, '0' a digit or the base prefix, '_' an
  // underscore, '!' anything else.
  char saw = '^';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  std::size_t i = 0;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  // Right after a prefix an underscore may come at once, so "0x_ff" passes; hex letters count as
  // digits only after "0x".
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // An underscore must follow a digit or the prefix: "_1" and "1__2" fail.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails, as in "12_".
  return saw != '_';
}

// Reads a signed 64-bit integer whose base follows from its prefix; none on
// a syntax error or overflow.
std::optional<std::int64_t> parseIntegerWithPrefix(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  if (s[0] == '0') {
    // The prefix letter is only looked at when a digit can follow it; "0x" alone is read as octal
    // "x" and fails at the digit check, while "0" alone gives 0.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A bare leading 0 means octal: "017" gives 15.
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // Rejects n * base + digit above 2^64 - 1 before it can wrap.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
    n = n * base + digit;
  }
  // Underscores are skipped while reading; their placement is checked afterwards on the whole
  // text, sign included.
  if (underscores && !underscoresOk(text)) return std::nullopt;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (n > kLimit) return std::nullopt;
    // 2^63 is allowed only when negative, as INT64_MIN, since negating it as int64 would overflow.
    return n == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  }
  if (n >= kLimit) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

}  // namespace

Result<void> MaybeLogin(Session& session) {
  if (session.IsLoggedIn()) return {};
  return session.Login();
}

ApiReply ApiCall(Session& session, std::string_view method, std::int64_t timeoutSeconds, const json::value& params) {
  // A failed login or transport leaves raw empty.
  if (auto login = MaybeLogin(session); !login) return {{}, login.error()};
  auto raw = session.CallRaw(method, timeoutSeconds, params);
  if (!raw) return {{}, raw.error()};
  std::string text = ExtractApiError(*raw);
  // An empty extracted text means the server reported no error.
  if (text.empty()) return {std::move(*raw), std::nullopt};
  return {std::move(*raw), Error{std::move(text)}};
}

Result<JobNumber> ApiCallAsync(Session& session, std::string_view method, const json::value& params) {
  TRY(MaybeLogin(session));
  return session.CallAsyncRaw(method, params);
}

std::optional<json::value> GetIdFromObject(const json::value& value) {
  if (value.is_number()) return value;
  if (value.is_object()) {
    if (auto* id = value.get_object().if_contains("id")) return *id;
    return std::nullopt;
  }
  if (value.is_array()) {
    const auto& array = value.get_array();
    if (array.empty()) return std::nullopt;
    // Nested arrays recurse, so [[{"id": 5}]] gives 5; later elements are never looked at.
    return GetIdFromObject(array.front());
  }
  return std::nullopt;
}

std::int64_t GetIntegerFromJsonObjectOr(const json::object& object, std::string_view key, std::int64_t fallback) {
  auto* member = object.if_contains(key);
  if (!member) return fallback;
  switch (member->kind()) {
    case json::kind::double_: return TruncateToInt64(member->get_double());
    case json::kind::int64: return member->get_int64();
    case json::kind::uint64:
      // A uint64 above INT64_MAX gives the fallback rather than wrapping, as do unparsable
      // strings, booleans, null, objects and arrays.
      return member->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? fallback
                 : static_cast<std::int64_t>(member->get_uint64());
    case json::kind::string: return parseIntegerWithPrefix(member->get_string()).value_or(fallback);
    default: return fallback;
  }
}

std::optional<json::value> DeepCopy(const json::value& value) {
  // A value without a written form has no copy either. The copy keeps every
  // number as it is: an integer made into a double would lose digits above
  // 2^53.
  if (!EncodeJson(value)) return std::nullopt;
  return json::value(value);
}

}  // namespace qx
