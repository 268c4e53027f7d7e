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

constexpr std::string_view kMissingCsvCell = "-";

// Appends the cell text (default text form) of a value.
void appendCellText(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::string: out.append(value.get_string()); return;
    case json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", value.get_int64()); return;
    case json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", value.get_uint64()); return;
    case json::kind::bool_: out.append(value.get_bool() ? "true" : "false"); return;
    default: out.append(TextForm(value)); return;
  }
}

// Cell texts of many rows: strings are viewed where they are, every other
// value's text (and, for a terminal, every text whose control characters
// are escaped) is appended to one arena and found by its offset.
class CellGrid {
 public:
  CellGrid(std::size_t columns, std::size_t lines, bool escapeControls)
      : columns_(columns), escapeControls_(escapeControls) {
    cells_.reserve(columns * lines);
  }

  void AddText(std::string_view text) {
    if (escapeControls_) {
      std::string escaped = EscapeControlCharacters(text);
      if (escaped != text) return addToArena(escaped);
    }
    cells_.push_back({text.data(), 0, text.size()});
  }
  void AddValue(const json::value& value) {
    if (value.is_string()) return AddText(value.get_string());
    std::size_t offset = arena_.size();
    appendCellText(arena_, value);
    if (escapeControls_) {
      std::string escaped = EscapeControlCharacters(std::string_view(arena_).substr(offset));
      arena_.resize(offset);
      arena_.append(escaped);
    }
    cells_.push_back({nullptr, offset, arena_.size() - offset});
  }

  std::size_t Columns() const { return columns_; }
  std::size_t Lines() const { return cells_.size() / columns_; }
  std::string_view At(std::size_t line, std::size_t column) const {
    const Cell& cell = cells_[line * columns_ + column];
    return {cell.data ? cell.data : arena_.data() + cell.offset, cell.size};
  }

 private:
  void addToArena(std::string_view text) {
    cells_.push_back({nullptr, arena_.size(), text.size()});
    arena_.append(text);
  }

  struct Cell {
    const char* data;  // null: the text is in the arena at offset
    std::size_t offset;
    std::size_t size;
  };
  std::size_t columns_;
  bool escapeControls_;
  std::vector<Cell> cells_;
  std::string arena_;
};

void appendPadded(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  out.append(width - text.size(), ' ');
}

void appendCentred(std::string& out, std::string_view text, std::size_t width) {
  std::size_t spare = width - text.size();
  std::size_t left = spare / 2;
  out.append(left, ' ');
  out.append(text);
  out.append(left + spare % 2, ' ');
}

// Lays out a grid of cells (the first line being the header when header is
// set) as an aligned table.
std::string writeTable(const CellGrid& grid, bool header) {
  const std::size_t columns = grid.Columns();
  const std::size_t lines = grid.Lines();
  std::vector<std::size_t> widths(columns, 0);
  for (std::size_t line = 0; line < lines; ++line) {
    for (std::size_t c = 0; c < columns; ++c) widths[c] = std::max(widths[c], grid.At(line, c).size());
  }
  std::size_t lineLength = 0;
  for (std::size_t w : widths) lineLength += w + 3;  // " cell " and "|" or the line feed
  std::string out;
  out.reserve(lineLength * (lines + (header ? 1 : 0)));

  for (std::size_t line = 0; line < lines; ++line) {
    bool isHeader = header && line == 0;
    if (!isHeader) {
      bool allEmpty = true;
      for (std::size_t c = 0; c < columns && allEmpty; ++c) allEmpty = grid.At(line, c).empty();
      if (allEmpty) continue;
    }
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) out.push_back('|');
      out.push_back(' ');
      if (isHeader) {
        appendCentred(out, grid.At(line, c), widths[c]);
      } else {
        appendPadded(out, grid.At(line, c), widths[c]);
      }
      out.push_back(' ');
    }
    out.push_back('\n');
    if (isHeader) {
      for (std::size_t c = 0; c < columns; ++c) {
        if (c > 0) out.push_back('+');
        out.append(widths[c] + 2, '-');
      }
      out.push_back('\n');
    }
  }
  return out;
}

// Appends one value in the written JSON form.
Result<void> appendJsonValue(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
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
  auto text = TRY(EncodeJson(value));
  out.append(text);
  return {};
}

}  // namespace

std::string WriteListTable(const FlatRows& rows, const std::vector<std::string>& columns, bool header,
                           bool escapeControls) {
  if (rows.empty() || columns.empty()) return {};
  CellGrid grid(columns.size(), rows.size() + (header ? 1 : 0), escapeControls);
  if (header) {
    for (const auto& column : columns) grid.AddText(column);
  }
  for (const auto& row : rows) {
    for (const auto& column : columns) {
      if (const json::value* value = row.if_contains(column)) {
        grid.AddValue(*value);
      } else {
        grid.AddText({});
      }
    }
  }
  return writeTable(grid, header);
}

std::string WriteListCsv(const FlatRows& rows, const std::vector<std::string>& columns, bool header) {
  if (rows.empty() || columns.empty()) return {};
  std::string out;
  if (header) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) out.push_back('\t');
      out.append(columns[c]);
    }
    out.push_back('\n');
  }
  std::string line;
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
    if (!hasAny) continue;
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

Result<std::string> WriteJson(const FlatRows& rows, const std::vector<std::string>& columns,
                              std::string_view typeName) {
  // Row keys, ordered by text; of equal keys the later row wins. String keys
  // are viewed in place, other keys' texts are kept in keyTexts.
  std::deque<std::string> keyTexts;
  std::vector<std::pair<std::string_view, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json::value* key = rows[i].if_contains("id");
    if (key == nullptr) key = rows[i].if_contains("name");
    if (key == nullptr) return Fail("Could not find id or name in json table data");
    std::string_view text =
        key->is_string() ? std::string_view(key->get_string()) : keyTexts.emplace_back(TextForm(*key));
    keys.emplace_back(text, i);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Members are written in name order, each name once; names are encoded
  // once with their colon.
  std::vector<std::string_view> sortedColumns(columns.begin(), columns.end());
  std::sort(sortedColumns.begin(), sortedColumns.end());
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
    if (k + 1 < keys.size() && keys[k + 1].first == keys[k].first) continue;
    if (!firstRow) out.push_back(',');
    firstRow = false;
    if (!AppendJsonString(out, keys[k].first)) return Fail(std::string(kNotUtf8Message));
    out.append(":{");
    bool firstMember = true;
    const FlatObject& row = rows[keys[k].second];
    for (std::size_t c = 0; c < sortedColumns.size(); ++c) {
      const json::value* value = row.if_contains(sortedColumns[c]);
      if (value == nullptr) continue;
      if (!firstMember) out.push_back(',');
      firstMember = false;
      out.append(encodedNames[c]);
      TRY(appendJsonValue(out, *value));
    }
    out.push_back('}');
  }
  out.append("}}\n");
  return out;
}

}  // namespace qx
