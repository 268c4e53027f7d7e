#include "output/table_format.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "output/writers.h"
#include "util/strings.h"
#include "util/terminal_text.h"

namespace qx {

std::vector<std::string> GetUsedPropertyColumns(const FlatRows& rows, const std::vector<std::string>& leading) {
  std::unordered_set<std::string_view> seen(leading.begin(), leading.end());
  std::vector<std::string_view> others;
  for (const auto& row : rows) {
    for (const auto& member : row) {
      if (seen.insert(member.key()).second) others.push_back(member.key());
    }
  }
  std::sort(others.begin(), others.end());
  std::vector<std::string> columns(leading.begin(), leading.end());
  columns.insert(columns.end(), others.begin(), others.end());
  return columns;
}

Result<std::string> BuildTableData(std::string_view format, std::string_view typeName,
                                   const std::vector<std::string>& columns, const FlatRows& rows, bool forTerminal) {
  std::string name = ToLower(format);
  // Tabs and line feeds, the only separators of csv and compact lines, stay
  // as they are: escaping the whole text escapes each cell.
  auto escaped = [&](std::string text, EscapeForm form) {
    return forTerminal ? EscapeControlCharacters(text, form) : text;
  };
  if (name == "csv") return escaped(WriteListCsv(rows, columns, true), EscapeForm::Text);
  if (name == "compact") return escaped(WriteListCsv(rows, columns, false), EscapeForm::Text);
  if (name == "table") return WriteListTable(rows, columns, true, forTerminal);
  if (name == "json") {
    auto text = WriteJson(rows, columns, typeName);
    if (!text) return text;
    return escaped(std::move(*text), EscapeForm::Json);
  }
  return Fail(fmt::format("Unrecognised table format \"{}\"", name));
}

void PrintTable(std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qx
