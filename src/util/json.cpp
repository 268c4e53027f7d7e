#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "util/strings.h"

namespace qx {
namespace {

constexpr std::string_view kTooDeep = "JSON nested deeper than ";

// Copies a value onto a builder's stack, as the parser's callbacks would
// have pushed it.
void pushValue(json::value_stack& stack, const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: stack.push_null(); break;
    case json::kind::bool_: stack.push_bool(value.get_bool()); break;
    case json::kind::int64: stack.push_int64(value.get_int64()); break;
    case json::kind::uint64: stack.push_uint64(value.get_uint64()); break;
    case json::kind::double_: stack.push_double(value.get_double()); break;
    case json::kind::string: stack.push_string(value.get_string()); break;
    case json::kind::array:
      for (const auto& element : value.get_array()) pushValue(stack, element);
      stack.push_array(value.get_array().size());
      break;
    case json::kind::object:
      for (const auto& member : value.get_object()) {
        stack.push_key(member.key());
        pushValue(stack, member.value());
      }
      stack.push_object(value.get_object().size());
      break;
  }
}

// The member name of a kept number: a name no file gives a member of an
// object holding one valid number text only.
constexpr std::string_view kKeptNumberKey{"\0qx:number", 10};

// Builds values through Boost's parser callbacks so that every number is
// read from its own digits by std::from_chars (exact, and always a double).
// With a folding, objects it marks are built on a scratch stack in reused
// memory and replaced by the value it chooses when they end.
class ExactHandler {
 public:
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  json::value_stack stack;
  std::string number;
  WholeNumbers whole = WholeNumbers::AsDouble;
  const ObjectFolding* folding = nullptr;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    if (dropContainer()) return true;
    if (folding) enter(true);
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    if (dropDepth > 0) {
      --dropDepth;
      return true;
    }
    if (dropEmpty()) return true;
    // The object's own frame is open only outside folded objects.
    if (tracking()) n -= frames.back().dropped;
    target->push_object(n);
    if (folding) leave();
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    if (dropContainer()) return true;
    if (folding) enter(false);
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    if (dropDepth > 0) {
      --dropDepth;
      return true;
    }
    if (dropEmpty()) return true;
    target->push_array(n);
    if (folding) leave();
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (dropDepth > 0) return true;
    // A name outside folded objects is pushed once whole, when it is known
    // to be kept.
    if (tracking()) {
      noteKey(s, false);
    } else {
      target->push_chars(s);
    }
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    if (dropDepth > 0) return true;
    if (!tracking()) {
      target->push_key(s);
      return true;
    }
    noteKey(s, true);
    switch (folding->Keeps(frames.back().mark, key)) {
      case ObjectFolding::Member::Kept:
        pushHeldKey();
        target->push_key(key);
        break;
      case ObjectFolding::Member::LeftOut:
        ++frames.back().dropped;
        dropNext = true;
        break;
      case ObjectFolding::Member::KeptUnlessEmpty:
        memberHeld = true;
        heldMember = key;
        break;
    }
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (dropping()) return true;
    pushHeldKey();
    target->push_chars(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    if (!dropScalar()) target->push_string(s);
    return true;
  }
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    number.append(s);
    return true;
  }
  bool on_int64(std::int64_t v, std::string_view s, boost::system::error_code& ec) {
    if (dropScalar()) return true;
    if (whole == WholeNumbers::AsText) return pushText(s);
    // "-0" stays the double it stands for.
    if (whole == WholeNumbers::AsDouble || (v == 0 && startsWithMinus(s))) return pushNumber(s, ec);
    target->push_int64(v);
    number.clear();
    return true;
  }
  bool on_uint64(std::uint64_t v, std::string_view s, boost::system::error_code& ec) {
    if (dropScalar()) return true;
    if (whole == WholeNumbers::AsText) return pushText(s);
    if (whole == WholeNumbers::AsDouble) return pushNumber(s, ec);
    target->push_uint64(v);
    number.clear();
    return true;
  }
  bool on_double(double, std::string_view s, boost::system::error_code& ec) {
    if (dropScalar()) return true;
    if (whole == WholeNumbers::AsText) return pushText(s);
    return pushNumber(s, ec);
  }
  bool on_bool(bool b, boost::system::error_code&) {
    if (!dropScalar()) target->push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    if (!dropScalar()) target->push_null();
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  // An open container outside folded objects: its mark and kind.
  struct Frame {
    ObjectFolding::Mark mark;
    bool isObject;
    std::size_t dropped = 0;  // members left out so far
    std::string heldKey;      // the name of the member kept unless empty whose value this is
  };

  // Whether member names are noted: outside folded objects only.
  bool tracking() const { return folding && foldDepth == 0; }

  // Whether the value being read belongs to a member left out.
  bool dropping() const { return dropDepth > 0 || dropNext; }
  // Passes over a scalar of a member left out: whether it was one. A scalar
  // that is kept makes a held member name go first.
  bool dropScalar() {
    if (dropDepth > 0) return true;
    if (!dropNext) {
      pushHeldKey();
      return false;
    }
    dropNext = false;
    number.clear();
    return true;
  }

  // Pushes the names held back for members kept unless empty, outermost
  // first, once something inside them is kept (or the value is no
  // container). The open containers whose names are held are the innermost
  // ones: anything kept in a container makes the names around it go first.
  void pushHeldKey() {
    for (std::size_t i = frames.size() - heldFrames; i < frames.size(); ++i) {
      target->push_key(frames[i].heldKey);
    }
    heldFrames = 0;
    if (memberHeld) {
      memberHeld = false;
      target->push_key(heldMember);
    }
  }
  // Ends a container that is the value of a member kept unless empty and of
  // which nothing was kept: the member is left out. Whether it was one.
  bool dropEmpty() {
    if (heldFrames == 0 || !tracking()) return false;
    frames.pop_back();
    --heldFrames;
    ++frames.back().dropped;
    return true;
  }
  // Passes over the opening of a container in a member left out: whether
  // it was one.
  bool dropContainer() {
    if (dropDepth > 0) {
      ++dropDepth;
      return true;
    }
    if (!dropNext) return false;
    dropNext = false;
    dropDepth = 1;
    return true;
  }

  void noteKey(std::string_view part, bool last) {
    if (keyDone) key.clear();
    key.append(part);
    keyDone = last;
  }

  void enter(bool isObject) {
    if (foldDepth > 0) {
      ++foldDepth;
      return;
    }
    // A container that is the held member's value holds its name back until
    // something of it is kept; any other makes the held names go first.
    const bool heldValue = memberHeld;
    if (!heldValue) pushHeldKey();
    ObjectFolding::Mark parent = frames.empty() ? ObjectFolding::kTop : frames.back().mark;
    std::string_view name = !frames.empty() && frames.back().isObject ? std::string_view(key) : std::string_view();
    ObjectFolding::Mark mark = folding->Enter(parent, isObject, name);
    if (isObject && mark == ObjectFolding::kFold) {
      // A folded object is never empty: its replacement is pushed whole.
      pushHeldKey();
      // The previous folded object is gone: its memory is reused. A fresh
      // resource, not release(): release() keeps the doubled size of the
      // next block, so a run of large objects would ask for ever larger ones.
      scratchMemory.emplace(scratchBuffer, sizeof scratchBuffer);
      scratch.reset(json::storage_ptr(&*scratchMemory));
      target = &scratch;
      foldDepth = 1;
      return;
    }
    frames.push_back({mark, isObject});
    if (heldValue) {
      memberHeld = false;
      frames.back().heldKey = std::move(heldMember);
      ++heldFrames;
    }
  }

  void leave() {
    if (foldDepth == 0) {
      frames.pop_back();
      return;
    }
    if (--foldDepth > 0) return;
    target = &stack;
    json::value folded = scratch.release();
    const json::value* chosen = folding->Fold(folded.get_object());
    pushValue(stack, chosen ? *chosen : folded);
  }

  bool startsWithMinus(std::string_view last) const {
    return number.empty() ? last.starts_with('-') : number.starts_with('-');
  }

  // A number as its text, in the one-member object KeptNumberText reads.
  bool pushText(std::string_view last) {
    number.append(last);
    target->push_key(kKeptNumberKey);
    target->push_string(number);
    target->push_object(1);
    number.clear();
    return true;
  }

  bool pushNumber(std::string_view last, boost::system::error_code& ec) {
    std::string_view text = last;
    if (!number.empty()) {
      number.append(last);
      text = number;
    }
    double d = 0;
    auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (err == std::errc::result_out_of_range) {
      // Beyond the range of a double: keep the parser's own reading.
      d = std::strtod(std::string(text).c_str(), nullptr);
    } else if (err != std::errc() || ptr != text.data() + text.size()) {
      ec = json::error::syntax;
      return false;
    }
    target->push_double(d);
    number.clear();
    return true;
  }

  json::value_stack* target = &stack;  // where values go: stack, or scratch inside a folded object
  std::vector<Frame> frames;
  std::string key;  // the latest member name outside folded objects
  bool keyDone = true;
  std::size_t foldDepth = 0;  // containers open in the object being folded
  bool dropNext = false;      // the next value is a member left out
  // A member kept unless empty whose value is next, its name not pushed yet.
  bool memberHeld = false;
  std::string heldMember;
  // The innermost open containers that are values of members kept unless
  // empty, nothing of them kept yet (their names are held in their frames).
  std::size_t heldFrames = 0;
  std::size_t dropDepth = 0;  // containers open in a member left out
  // Room for a folded object of the usual size; a larger one borrows more
  // from the heap until the next folded object begins.
  unsigned char scratchBuffer[1024];
  std::optional<json::monotonic_resource> scratchMemory;
  json::value_stack scratch;
};

// Checks the grammar only, noting whether the outermost object has a member
// of the wanted name.
// Learns, without building values, which members a JSON text's top-level
// object has and which of them hold a number.
class TopLevelScanner {
 public:
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  std::span<const std::string_view> wanted;
  TopLevelMembers result;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    if (depth == 0) result.isObject = true;
    return enter();
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return leave(); }
  bool on_array_begin(boost::system::error_code&) { return enter(); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return leave(); }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (depth == 1) key.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    if (depth != 1) return true;
    std::string_view whole = s;
    if (!key.empty()) {
      key.append(s);
      whole = key;
    }
    pending = wanted.size();
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (wanted[i] == whole) {
        result.present[i] = true;
        result.numbers[i].reset();
        pending = i;
      }
    }
    key.clear();
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, boost::system::error_code&) { return scalar(); }
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    if (depth == 1 && pending < wanted.size()) number.append(s);
    return true;
  }
  bool on_int64(std::int64_t, std::string_view s, boost::system::error_code&) { return numberValue(s); }
  bool on_uint64(std::uint64_t, std::string_view s, boost::system::error_code&) { return numberValue(s); }
  bool on_double(double, std::string_view s, boost::system::error_code&) { return numberValue(s); }
  bool on_bool(bool, boost::system::error_code&) { return scalar(); }
  bool on_null(boost::system::error_code&) { return scalar(); }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  bool enter() {
    ++depth;
    pending = wanted.size();
    return true;
  }
  bool leave() {
    --depth;
    return true;
  }
  bool scalar() {
    if (depth == 1) pending = wanted.size();
    return true;
  }
  bool numberValue(std::string_view last) {
    if (depth == 1 && pending < wanted.size()) {
      number.append(last);
      double d = 0;
      std::from_chars(number.data(), number.data() + number.size(), d);
      result.numbers[pending] = d;
      number.clear();
    }
    return scalar();
  }

  std::size_t depth = 0;
  std::size_t pending = 0;  // index of the wanted member whose value comes next
  std::string key;          // a key at depth 1 that arrives in parts
  std::string number;       // a wanted number that arrives in parts
};

std::string describe(const boost::system::error_code& ec, std::size_t offset) {
  if (ec == json::error::too_deep) return fmt::format("{}{} levels (at offset {})", kTooDeep, kMaxJsonDepth, offset);
  return fmt::format("{} (at offset {})", ec.message(), offset);
}

void appendTextForm(std::string& out, const json::value& v);

void appendTextFormObject(std::string& out, const json::object& o) {
  std::vector<const json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  out += "map[";
  bool first = true;
  for (const auto* kv : members) {
    if (!first) out += ' ';
    first = false;
    out.append(kv->key().data(), kv->key().size());
    out += ':';
    appendTextForm(out, kv->value());
  }
  out += ']';
}

void appendTextForm(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "<nil>"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: out += TextFormDouble(v.get_double()); break;
    case json::kind::string: out.append(v.get_string().data(), v.get_string().size()); break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        appendTextForm(out, e);
      }
      out += ']';
      break;
    }
    case json::kind::object: appendTextFormObject(out, v.get_object()); break;
  }
}

// The shortest digits of d and its decimal exponent (d = 0.DIGITS * 10^(exp+1),
// i.e. the first digit stands at 10^exp).
struct ShortestDigits {
  std::string digits;
  int exponent = 0;
};

ShortestDigits shortestDigits(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  auto e = s.find('e');
  ShortestDigits out;
  for (char c : s.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  out.exponent = exp;
  return out;
}

std::string exponentForm(const ShortestDigits& sd, bool negative) {
  std::string out = negative ? "-" : "";
  out += sd.digits[0];
  if (sd.digits.size() > 1) {
    out += '.';
    out.append(sd.digits, 1);
  }
  out += 'e';
  out += sd.exponent < 0 ? '-' : '+';
  return out;
}

std::string plainForm(const ShortestDigits& sd, bool negative) {
  std::string out = negative ? "-" : "";
  const int n = static_cast<int>(sd.digits.size());
  const int point = sd.exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += sd.digits;
  } else if (point >= n) {
    out += sd.digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(sd.digits, 0, point);
    out += '.';
    out.append(sd.digits, point);
  }
  return out;
}

// Why a value has no written form.
constexpr const char* kNotFinite = "json: unsupported value: NaN or infinity";

void appendWritten(std::string& out, const json::value& v, int indent, int depth, const char*& failure);

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

void appendWritten(std::string& out, const json::value& v, int indent, int depth, const char*& failure) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_:
      if (!std::isfinite(v.get_double())) {
        failure = kNotFinite;
        return;
      }
      out += WrittenFormDouble(v.get_double());
      break;
    case json::kind::string:
      if (!AppendJsonString(out, v.get_string())) failure = kNotUtf8Message.data();
      break;
    case json::kind::array: {
      const auto& a = v.get_array();
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        if (indent) newline(out, indent, depth + 1);
        appendWritten(out, a[i], indent, depth + 1, failure);
        if (failure) return;
      }
      if (indent && !a.empty()) newline(out, indent, depth);
      out += ']';
      break;
    }
    case json::kind::object: {
      if (auto text = KeptNumberText(v)) {
        out += *text;
        break;
      }
      const auto& o = v.get_object();
      std::vector<const json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(out, indent, depth + 1);
        if (!AppendJsonString(out, kv->key())) {
          failure = kNotUtf8Message.data();
          return;
        }
        out += indent ? ": " : ":";
        appendWritten(out, kv->value(), indent, depth + 1, failure);
        if (failure) return;
      }
      if (indent && !members.empty()) newline(out, indent, depth);
      out += '}';
      break;
    }
  }
}

json::parse_options readerOptions() {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  return options;
}

Result<json::value> decode(std::string_view text, json::storage_ptr storage, WholeNumbers whole,
                           const ObjectFolding* folding) {
  json::basic_parser<ExactHandler> parser(readerOptions());
  parser.handler().whole = whole;
  parser.handler().folding = folding;
  parser.handler().stack.reset(std::move(storage));
  boost::system::error_code ec;
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) return Fail(describe(ec, n));
  return parser.handler().stack.release();
}

Result<std::string> encode(const json::value& value, int indent) {
  std::string out;
  const char* failure = nullptr;
  appendWritten(out, value, indent, 0, failure);
  if (failure) return Fail(failure);
  return out;
}

}  // namespace

Result<json::value> ParseJson(std::string_view text, WholeNumbers whole) {
  return ParseJson(text, json::storage_ptr(), whole);
}

Result<json::value> ParseJson(std::string_view text, json::storage_ptr storage, WholeNumbers whole) {
  return decode(text, std::move(storage), whole, nullptr);
}

Result<json::value> ParseJson(std::string_view text, json::storage_ptr storage, const ObjectFolding& folding) {
  return decode(text, std::move(storage), WholeNumbers::AsDouble, &folding);
}

struct JsonStreamDecoder::Parser {
  Parser() : reader(readerOptions()) {}
  json::basic_parser<ExactHandler> reader;
  boost::system::error_code failure;
};

JsonStreamDecoder::JsonStreamDecoder(json::storage_ptr storage, const ObjectFolding* folding)
    : parser(std::make_unique<Parser>()) {
  parser->reader.handler().folding = folding;
  parser->reader.handler().stack.reset(std::move(storage));
}

JsonStreamDecoder::~JsonStreamDecoder() = default;

namespace {

// The longest start of true, false or null that a piece can end in.
constexpr std::size_t kLongestCutWord = 4;

// How many bytes at the end of text may begin something that goes on past
// it and whose failure the decoder names by its start: a UTF-8 sequence, or
// the letters of true, false or null (letters elsewhere are held back
// harmlessly).
std::size_t cutAtEnd(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (length > back) return back;
    break;
  }
  std::size_t letters = 0;
  while (letters < kLongestCutWord && letters < text.size() && text[text.size() - letters - 1] >= 'a' &&
         text[text.size() - letters - 1] <= 'z') {
    ++letters;
  }
  return letters;
}

}  // namespace

void JsonStreamDecoder::Write(std::string_view text) {
  size += text.size();
  // After a failure or the end of the value, the rest is only counted.
  if (text.empty() || failedAt || extraAt) return;
  std::string joined;
  if (!carry.empty()) {
    joined = std::move(carry) + std::string(text);
    carry.clear();
    text = joined;
  }
  const std::size_t held = cutAtEnd(text);
  carry.assign(text.substr(text.size() - held));
  std::string_view piece = text.substr(0, text.size() - held);
  const std::size_t start = size - held - piece.size();
  if (piece.empty()) return;
  std::size_t n = parser->reader.write_some(true, piece.data(), piece.size(), parser->failure);
  if (parser->failure) {
    failedAt = start + n;
  } else if (n < piece.size()) {
    extraAt = start + n;
  }
}

Result<json::value> JsonStreamDecoder::Finish() {
  if (!failedAt && !extraAt) {
    const std::size_t start = size - carry.size();
    std::size_t n = parser->reader.write_some(false, carry.data(), carry.size(), parser->failure);
    if (parser->failure) {
      failedAt = start + n;
    } else if (n < carry.size()) {
      extraAt = start + n;
    }
  }
  if (failedAt) return Fail(describe(parser->failure, *failedAt));
  if (extraAt) return Fail(describe(json::error::extra_data, *extraAt));
  return parser->reader.handler().stack.release();
}

Result<TopLevelMembers> ScanTopLevelMembers(std::string_view text, std::span<const std::string_view> names) {
  json::basic_parser<TopLevelScanner> parser(readerOptions());
  auto& scanner = parser.handler();
  scanner.wanted = names;
  scanner.result.present.assign(names.size(), false);
  scanner.result.numbers.assign(names.size(), std::nullopt);
  boost::system::error_code ec;
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) return Fail(describe(ec, n));
  return std::move(scanner.result);
}

Result<bool> HasTopLevelMember(std::string_view text, std::string_view name) {
  const std::string_view names[] = {name};
  auto members = TRY(ScanTopLevelMembers(text, names));
  return members.present[0];
}

bool IsNestingError(const Error& error) { return error.message.starts_with(kTooDeep); }

Result<json::object> ParseJsonObject(std::string_view text, WholeNumbers whole) {
  auto value = TRY(ParseJson(text, whole));
  if (!value.is_object()) return Fail("json: not an object");
  return std::move(value.as_object());
}

std::string TextForm(const json::value& value) {
  std::string out;
  appendTextForm(out, value);
  return out;
}

std::string TextFormDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  ShortestDigits sd = shortestDigits(d);
  if (sd.exponent < -4 || sd.exponent >= 6) {
    std::string out = exponentForm(sd, d < 0);
    int e = std::abs(sd.exponent);
    if (e < 10) out += '0';
    out += std::to_string(e);
    return out;
  }
  return plainForm(sd, d < 0);
}

std::string WrittenFormDouble(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  double a = std::fabs(d);
  ShortestDigits sd = shortestDigits(d);
  if (a < 1e-6 || a >= 1e21) {
    std::string out = exponentForm(sd, d < 0);
    out += std::to_string(std::abs(sd.exponent));
    return out;
  }
  return plainForm(sd, d < 0);
}

bool AppendJsonString(std::string& out, std::string_view s) {
  if (!IsValidUtf8(s)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 end lines in some readers of JSON text.
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return true;
}

std::optional<std::string_view> KeptNumberText(const json::value& value) {
  const json::object* object = value.if_object();
  if (object == nullptr || object->size() != 1 || object->begin()->key() != kKeptNumberKey) return std::nullopt;
  const json::string* text = object->begin()->value().if_string();
  // Only a number's text is ever written back unquoted, whatever a file holds.
  if (text == nullptr) return std::nullopt;
  auto number = ParseJson(*text);
  if (!number || !number->is_number()) return std::nullopt;
  return std::string_view(*text);
}

Result<std::string> EncodeJson(const json::value& value) { return encode(value, 0); }

Result<std::string> EncodeJsonIndented(const json::value& value) { return encode(value, 2); }

}  // namespace qx
