#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "util/error.h"

namespace qx {

namespace json = boost::json;

// How a decoder reads a number written as a whole number (no fraction, no
// exponent): as a double like every other number, or, for text the program
// wrote itself (a request body), as the 64-bit integer it was when it fits
// one. AsText keeps every number, whole or not, as the text it was written
// in (see KeptNumberText), for a file rewritten without being understood in
// full (the configuration file).
enum class WholeNumbers { AsDouble, AsInteger, AsText };

// The text of a number that a WholeNumbers::AsText decoder kept; none for
// any other value. The writers write it back as it was.
std::optional<std::string_view> KeptNumberText(const json::value& value);

// The deepest nesting of arrays and objects that the readers accept: far
// beyond any dataset tree, and well within what the recursive writers and a
// small thread stack can handle.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Decodes one JSON text. Every number becomes a double, read exactly from its
// digits, unless whole numbers are asked for as integers. Text nested deeper
// than kMaxJsonDepth fails (see IsNestingError).
Result<json::value> ParseJson(std::string_view text, WholeNumbers whole = WholeNumbers::AsDouble);

// Decodes one JSON text into the given storage.
Result<json::value> ParseJson(std::string_view text, json::storage_ptr storage,
                              WholeNumbers whole = WholeNumbers::AsDouble);

// Says which objects a decoder folds while it decodes: a folded object is
// built in scratch memory that is reused, and the moment it ends it is
// replaced by one value chosen from it, so the decoded value never holds it.
// It may also leave members out: a member it does not keep is read (and
// checked) but never built.
class ObjectFolding {
 public:
  virtual ~ObjectFolding() = default;
  // The mark that a decoder passes back for a container's members.
  using Mark = int;
  // The mark of the whole text's parent.
  static constexpr Mark kTop = 0;
  // The mark that folds an object.
  static constexpr Mark kFold = -1;
  // The mark of a container that opens as the member `key` of an object
  // marked `parent`, or (key empty) as an element of an array marked
  // `parent`; kFold folds an object (never returned for an array).
  virtual Mark Enter(Mark parent, bool isObject, std::string_view key) const = 0;
  // The value that replaces a folded object: one of its members' or any
  // other that outlives the call; none keeps the object whole.
  virtual const json::value* Fold(const json::object& object) const = 0;
  // What becomes of a member outside folded objects.
  enum class Member {
    Kept,
    LeftOut,
    // Left out when its value is an empty array, or an object all of whose
    // members are left out.
    KeptUnlessEmpty,
  };
  // What becomes of the member `key` of an object marked `parent`; the value
  // decoded is the same as for text without the members left out.
  virtual Member Keeps(Mark /*parent*/, std::string_view /*key*/) const { return Member::Kept; }
};

// Decodes one JSON text into the given storage, folding objects as folding
// marks them. The value is the one ParseJson gives with each folded object
// replaced as Fold says; failures are the same.
Result<json::value> ParseJson(std::string_view text, json::storage_ptr storage, const ObjectFolding& folding);

// Decodes one JSON text that arrives in pieces, without holding the text:
// the value, and any failure, are those ParseJson gives for the whole text
// (a failure names the offset that the whole text's decoding would).
class JsonStreamDecoder {
 public:
  // Decodes into storage, folding objects as folding marks them (none: no
  // folding); folding must outlive the decoder.
  JsonStreamDecoder(json::storage_ptr storage, const ObjectFolding* folding);
  ~JsonStreamDecoder();
  JsonStreamDecoder(const JsonStreamDecoder&) = delete;
  JsonStreamDecoder& operator=(const JsonStreamDecoder&) = delete;

  // Takes the next piece of the text.
  void Write(std::string_view piece);
  // Ends the text and gives its value; call once.
  Result<json::value> Finish();
  // The length of the text taken so far.
  std::size_t Size() const { return size; }

 private:
  struct Parser;
  std::unique_ptr<Parser> parser;
  std::size_t size = 0;
  // The end of the last piece that may be cut off (a UTF-8 sequence, a
  // word), held back for the next: the decoder names the offset of a bad
  // sequence or word by its start only when it sees it whole.
  std::string carry;
  // Where decoding failed, or where text beyond the value begins.
  std::optional<std::size_t> failedAt;
  std::optional<std::size_t> extraAt;
};

// Whether a reader's error says the text was nested too deep.
bool IsNestingError(const Error& error);

// What a grammar-only pass over a JSON text learns about its top level.
struct TopLevelMembers {
  bool isObject = false;                       // the text is one object
  std::vector<bool> present;                   // per name asked about
  std::vector<std::optional<double>> numbers;  // its value, when a number
};

// Scans a JSON text without building values: whether it is an object, and
// which of the named members its top level has (and their values when they
// are numbers). Fails where decoding would fail.
Result<TopLevelMembers> ScanTopLevelMembers(std::string_view text, std::span<const std::string_view> names);

// Whether one JSON text is an object with a member of that name, told by
// checking the text without decoding it (no values are built). Fails on text
// that is not JSON, as ParseJson does.
Result<bool> HasTopLevelMember(std::string_view text, std::string_view name);

// Decodes one JSON text that must be an object.
Result<json::object> ParseJsonObject(std::string_view text, WholeNumbers whole = WholeNumbers::AsDouble);

// The default text form of a value: strings as they are, true/false, <nil>,
// program-made integers in decimal, doubles as the shortest text that reads
// back (exponent form below 1e-4 and from 1e+06), [a b] and map[k:v ...].
std::string TextForm(const json::value& value);

// The default text form of a double alone.
std::string TextFormDouble(double value);

// The written form: compact, members sorted by key, <, > and & escaped,
// doubles as the shortest text that reads back. Fails on NaN, infinities and
// strings or keys that are not valid UTF-8 (text that no reader accepts).
Result<std::string> EncodeJson(const json::value& value);

// The written form indented with two blanks per level, without a final line
// break (the configuration file's form).
Result<std::string> EncodeJsonIndented(const json::value& value);

// A double in the written form (shortest digits, plain decimal for
// 1e-6 <= |x| < 1e21, exponent form otherwise). The value must be finite.
std::string WrittenFormDouble(double value);

// The error of a string or key that is not valid UTF-8 and so has no
// written form.
inline constexpr std::string_view kNotUtf8Message = "json: a string holds bytes that are not valid UTF-8";

// Appends a JSON string literal in the written form (quotes included);
// appends nothing and returns false when the text is not valid UTF-8.
[[nodiscard]] bool AppendJsonString(std::string& out, std::string_view text);

}  // namespace qx
