/*
 * Lays rows out as an aligned table, as tab-separated lines or as compact JSON. The table and tab
 * writers build each line in a PieceWriter's buffer and pass it to the TextOut in pieces of about
 * 64 KiB; the writer's destructor flushes whatever is left. cellText and appendCellText supply
 * each cell's text. WriteJson instead builds the whole JSON text, keyed by each row's id or name,
 * and returns it or an error.
 */
#include "output/writers.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "util/json.h"
#include "util/terminal_text.h"

namespace qx {

namespace json = boost::json;

namespace {

// Stands in for a member the row lacks in tab-separated output, so later columns stay in place.
constexpr std::string_view kMissingCsvCell = "-";

// Appends the cell text (default text form) of a value.
void appendCellText(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::string: out.append(value.get_string()); return;
    case json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", value.get_int64()); return;
    case json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", value.get_uint64()); return;
    case json::kind::bool_: out.append(value.get_bool() ? "true" : "false"); return;
    // Doubles, null, arrays and objects take TextForm's text, while strings appear without quotes.
    default: out.append(TextForm(value)); return;
  }
}

// Hands text on in pieces of about kPiece bytes, so that a long listing is
// written as it is laid out, never held whole.
class PieceWriter {
 public:
  // The buffer reserves more than kPiece because EndLine flushes only after a line has pushed the
  // buffer past it.
  explicit PieceWriter(const TextOut& out) : out_(out) { buffer_.reserve(kPiece + 512); }
  // Destruction flushes the last partial piece, so the writers need no Flush call at the end.
  ~PieceWriter() { Flush(); }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  std::string& Text() { return buffer_; }
  // Ends a line: passes the text on once enough of it has gathered.
  void EndLine() {
    buffer_.push_back('\n');
    // For example, with 65,000 bytes held, a 600-byte line makes 65,600 ≥ 65,536, so everything
    // goes out at once. Lines are never split between pieces.
    if (buffer_.size() >= kPiece) Flush();
  }
  void Flush() {
    if (!buffer_.empty()) out_(buffer_);
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  const TextOut& out_;
  std::string buffer_;
};

// The text a table shows for a cell: a string where it is, any other value's
// text in scratch; for a terminal with its control characters escaped.
std::string_view cellText(const json::value* value, bool escapeControls, std::string& scratch) {
  if (value == nullptr) return {};
  std::string_view text;
  if (value->is_string()) {
    text = value->get_string();
  } else {
    scratch.clear();
    appendCellText(scratch, *value);
    // The view now points into scratch, so it holds only until scratch is written again; callers
    // must use or copy it before the next call.
    text = scratch;
  }
  if (!escapeControls) return text;
  std::string escaped = EscapeControlCharacters(text);
  // Text that escaping left unchanged keeps its original view and is not moved into scratch.
  if (escaped == text) return text;
  scratch = std::move(escaped);
  return scratch;
}

std::string_view headerText(const std::string& column, bool escapeControls, std::string& scratch) {
  if (!escapeControls) return column;
  scratch = EscapeControlCharacters(column);
  return scratch;
}

void appendPadded(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  // The width comes from measuring this same text in the same way, so it is never smaller than the
  // text.
  out.append(width - text.size(), ' ');
}

void appendCentred(std::string& out, std::string_view text, std::size_t width) {
  // Odd spare space goes to the right. For example, text 3 wide in width 8 has spare 5, giving 2
  // spaces on the left and 3 on the right.
  std::size_t spare = width - text.size();
  std::size_t left = spare / 2;
  out.append(left, ' ');
  out.append(text);
  out.append(left + spare % 2, ' ');
}

// Appends one value in the written JSON form.
Result<void> appendJsonValue(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      // A string that AppendJsonString refuses, like a non-finite double below, breaks out to
      // EncodeJson after the switch.
      if (!AppendJsonString(out, value.get_string())) break;
      return {};
    case json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", value.get_int64()); return {};
    case json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", value.get_uint64()); return {};
    case json::kind::double_:
      if (!std::isfinite(value.get_double())) break;
      out.append(WrittenFormDouble(value.get_double()));
      return {};
    case json::kind::bool_: out.append(value.get_bool() ? "true" : "false"); return {};
    case json::kind::null: out.append("null"); return {};
    default: break;
  }
  // Arrays, objects and the refused cases are encoded here, and an error here becomes the failure
  // of the whole write.
  auto text = TRY(EncodeJson(value));
  out.append(text);
  return {};
}

}  // namespace

void WriteListTable(const FlatRows& rows, const std::vector<std::string>& columns, bool header, bool escapeControls,
                    const TextOut& out) {
  if (rows.empty() || columns.empty()) return;
  // The columns are measured first, then the lines are laid out one by one.
  std::string scratch;
  std::vector<std::size_t> widths(columns.size(), 0);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // Header widths count only when a header is shown. cellText may reuse scratch, so each size is
    // taken at once.
    if (header) widths[c] = headerText(columns[c], escapeControls, scratch).size();
    for (const auto& row : rows) {
      widths[c] = std::max(widths[c], cellText(row.if_contains(columns[c]), escapeControls, scratch).size());
    }
  }
  PieceWriter writer(out);
  std::string& line = writer.Text();
  if (header) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // Each cell is framed as " text " with "| " between columns. This lines up with the rule
      // line's widths+2 dashes joined by "+".
      line.append(c > 0 ? "| " : " ");
      appendCentred(line, headerText(columns[c], escapeControls, scratch), widths[c]);
      line.push_back(' ');
    }
    writer.EndLine();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) line.push_back('+');
      line.append(widths[c] + 2, '-');
    }
    writer.EndLine();
  }
  // cells holds copies because any view from cellText may point into the single scratch string.
  std::vector<std::string> cells(columns.size());
  for (const auto& row : rows) {
    bool allEmpty = true;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      cells[c].assign(cellText(row.if_contains(columns[c]), escapeControls, scratch));
      allEmpty = allEmpty && cells[c].empty();
    }
    // A row whose cells are all missing or empty strings gets no line.
    if (allEmpty) continue;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      line.append(c > 0 ? "| " : " ");
      appendPadded(line, cells[c], widths[c]);
      line.push_back(' ');
    }
    writer.EndLine();
  }
}

void WriteListCsv(const FlatRows& rows, const std::vector<std::string>& columns, bool header, bool escapeControls,
                  const TextOut& out) {
  if (rows.empty() || columns.empty()) return;
  PieceWriter writer(out);
  // Tabs and line feeds stay as they are: escaping each line escapes each
  // cell.
  auto endLine = [&](std::string_view line) {
    if (escapeControls) {
      writer.Text().append(EscapeControlCharacters(line, EscapeForm::Text));
    } else {
      writer.Text().append(line);
    }
    writer.EndLine();
  };
  std::string line;
  if (header) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) line.push_back('\t');
      // Header names go in raw here; endLine escapes them along with the rest of the line.
      line.append(columns[c]);
    }
    endLine(line);
  }
  for (const auto& row : rows) {
    line.clear();
    bool hasAny = false;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) line.push_back('\t');
      const json::value* value = row.if_contains(columns[c]);
      if (value == nullptr) {
        line.append(kMissingCsvCell);
      } else {
        hasAny = true;
        appendCellText(line, *value);
      }
    }
    // A row lacking every column is dropped, but one with a present, empty value still prints.
    if (hasAny) endLine(line);
  }
}

Result<std::string> WriteJson(const FlatRows& rows, const std::vector<std::string>& columns,
                              std::string_view typeName) {
  // Row keys, ordered by text; of equal keys the later row wins. String keys
  // are viewed in place, other keys' texts are kept in keyTexts.
  std::deque<std::string> keyTexts;
  std::vector<std::pair<std::string_view, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // id is preferred; name is consulted only when id is absent.
    const json::value* key = rows[i].if_contains("id");
    if (key == nullptr) key = rows[i].if_contains("name");
    if (key == nullptr) return Fail("Could not find id or name in json table data");
    std::string_view text =
        key->is_string() ? std::string_view(key->get_string()) : keyTexts.emplace_back(TextForm(*key));
    keys.emplace_back(text, i);
  }
  // stable_sort keeps rows with equal keys in row order, so the last of each run is the latest
  // row.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Members are written in name order, each name once; names are encoded
  // once with their colon.
  std::vector<std::string_view> sortedColumns(columns.begin(), columns.end());
  std::sort(sortedColumns.begin(), sortedColumns.end());
  // Duplicate columns are removed so each member is written once; encodedNames matches
  // sortedColumns by index.
  sortedColumns.erase(std::unique(sortedColumns.begin(), sortedColumns.end()), sortedColumns.end());
  std::vector<std::string> encodedNames;
  encodedNames.reserve(sortedColumns.size());
  for (std::string_view column : sortedColumns) {
    std::string& name = encodedNames.emplace_back();
    if (!AppendJsonString(name, column)) return Fail(std::string(kNotUtf8Message));
    name.push_back(':');
  }

  std::string out;
  out.push_back('{');
  if (!AppendJsonString(out, typeName)) return Fail(std::string(kNotUtf8Message));
  out.append(":{");
  bool firstRow = true;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    // For example, rows 0 and 2 keyed "a" sort as (a,0),(a,2). (a,0) is skipped because the next
    // key is equal, so only row 2 is written.
    if (k + 1 < keys.size() && keys[k + 1].first == keys[k].first) continue;
    if (!firstRow) out.push_back(',');
    firstRow = false;
    if (!AppendJsonString(out, keys[k].first)) return Fail(std::string(kNotUtf8Message));
    out.append(":{");
    bool firstMember = true;
    const FlatObject& row = rows[keys[k].second];
    for (std::size_t c = 0; c < sortedColumns.size(); ++c) {
      const json::value* value = row.if_contains(sortedColumns[c]);
      // Members the row lacks are left out rather than written as null.
      if (value == nullptr) continue;
      if (!firstMember) out.push_back(',');
      firstMember = false;
      out.append(encodedNames[c]);
      // A value that cannot be encoded fails the whole write, and the partial text in out is
      // discarded.
      TRY(appendJsonValue(out, *value));
    }
    out.push_back('}');
  }
  out.append("}}\n");
  return out;
}

}  // namespace qx
