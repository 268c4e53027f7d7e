#include "output/writers.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "util/json.h"

namespace qx {

namespace json = boost::json;

namespace {

constexpr std::string_view kMissingCsvCell = "-";

// Cell texts of many rows; strings are viewed in place, other values are
// turned into their text form once and kept here.
class CellTexts {
 public:
  std::string_view Of(const json::value& value) {
    if (value.is_string()) return value.get_string();
    return owned_.emplace_back(TextForm(value));
  }

 private:
  std::deque<std::string> owned_;  // stable addresses for the views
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

// Lays out a grid of cells (columns cells per line, the first line being
// the header when header is set) as an aligned table.
std::string writeTable(const std::vector<std::string_view>& grid, std::size_t columns,
                       bool header) {
  std::vector<std::size_t> widths(columns, 0);
  for (std::size_t i = 0; i < grid.size(); ++i) {
    widths[i % columns] = std::max(widths[i % columns], grid[i].size());
  }
  std::size_t lineLength = 0;
  for (std::size_t w : widths) lineLength += w + 3;  // " cell |" and the line feed
  std::string out;
  std::size_t lines = grid.size() / columns;
  out.reserve(lineLength * (lines + (header ? 1 : 0)));

  for (std::size_t line = 0; line < lines; ++line) {
    const std::string_view* cells = grid.data() + line * columns;
    bool isHeader = header && line == 0;
    if (!isHeader && std::all_of(cells, cells + columns, [](std::string_view c) { return c.empty(); })) {
      continue;
    }
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) out.push_back('|');
      out.push_back(' ');
      if (isHeader) {
        appendCentred(out, cells[c], widths[c]);
      } else {
        appendPadded(out, cells[c], widths[c]);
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
      AppendJsonString(out, value.get_string());
      return {};
    case json::kind::int64:
      fmt::format_to(std::back_inserter(out), "{}", value.get_int64());
      return {};
    case json::kind::uint64:
      fmt::format_to(std::back_inserter(out), "{}", value.get_uint64());
      return {};
    case json::kind::double_:
      if (!std::isfinite(value.get_double())) break;
      out.append(WrittenFormDouble(value.get_double()));
      return {};
    case json::kind::bool_:
      out.append(value.get_bool() ? "true" : "false");
      return {};
    case json::kind::null:
      out.append("null");
      return {};
    default:
      break;
  }
  auto text = EncodeJson(value);
  if (!text) return Fail(text.error());
  out.append(*text);
  return {};
}

}  // namespace

std::string WriteListTable(const FlatRows& rows, const std::vector<std::string>& columns,
                           bool header) {
  if (rows.empty() || columns.empty()) return {};
  CellTexts texts;
  std::vector<std::string_view> grid;
  grid.reserve((rows.size() + 1) * columns.size());
  if (header) grid.insert(grid.end(), columns.begin(), columns.end());
  for (const auto& row : rows) {
    for (const auto& column : columns) {
      const json::value* value = row.if_contains(column);
      grid.push_back(value ? texts.Of(*value) : std::string_view());
    }
  }
  return writeTable(grid, columns.size(), header);
}

std::string WriteListCsv(const FlatRows& rows, const std::vector<std::string>& columns,
                         bool header) {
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
      } else if (value->is_string()) {
        hasAny = true;
        line.append(value->get_string());
      } else {
        hasAny = true;
        line.append(TextForm(*value));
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
  // Row keys, ordered by text; of equal keys the later row wins.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json::value* key = rows[i].if_contains("id");
    if (key == nullptr) key = rows[i].if_contains("name");
    if (key == nullptr) return Fail("Could not find id or name in json table data");
    keys.emplace_back(key->is_string() ? std::string(key->get_string()) : TextForm(*key), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Members are written in name order, each name once.
  std::vector<std::string_view> sortedColumns(columns.begin(), columns.end());
  std::sort(sortedColumns.begin(), sortedColumns.end());
  sortedColumns.erase(std::unique(sortedColumns.begin(), sortedColumns.end()), sortedColumns.end());

  std::string out;
  out.push_back('{');
  AppendJsonString(out, typeName);
  out.append(":{");
  bool firstRow = true;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (k + 1 < keys.size() && keys[k + 1].first == keys[k].first) continue;
    if (!firstRow) out.push_back(',');
    firstRow = false;
    AppendJsonString(out, keys[k].first);
    out.append(":{");
    bool firstMember = true;
    const FlatObject& row = rows[keys[k].second];
    for (std::string_view column : sortedColumns) {
      const json::value* value = row.if_contains(column);
      if (value == nullptr) continue;
      if (!firstMember) out.push_back(',');
      firstMember = false;
      AppendJsonString(out, column);
      out.push_back(':');
      if (auto written = appendJsonValue(out, *value); !written) return Fail(written.error());
    }
    out.push_back('}');
  }
  out.append("}}\n");
  return out;
}

}  // namespace qx
