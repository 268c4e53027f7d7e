/*
 * Chooses table columns and sends rows to the writer named by a format. WriteTableData picks the
 * writer, BuildTableData gathers its pieces into one string, and PrintTableData sends them to
 * standard output.
 */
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
  // Seeding the set with the leading names keeps them out of the sorted rest. The views stay valid
  // because they point into leading and into the rows' own keys.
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

Result<void> WriteTableData(std::string_view format, std::string_view typeName, const std::vector<std::string>& columns,
                            const FlatRows& rows, bool forTerminal, const TextOut& out) {
  // The name is lower-cased once, so "CSV" and "csv" match; an error message shows the lowered
  // name.
  std::string name = ToLower(format);
  if (name == "csv" || name == "compact") {
    // csv and compact share one writer, and only csv gets the header line.
    WriteListCsv(rows, columns, name == "csv", forTerminal, out);
    return {};
  }
  if (name == "table") {
    WriteListTable(rows, columns, true, forTerminal, out);
    return {};
  }
  if (name == "json") {
    // The JSON is built whole first, so a failure leaves nothing written. On a terminal the
    // escaping is applied to the finished text.
    auto text = TRY(WriteJson(rows, columns, typeName));
    out(forTerminal ? EscapeControlCharacters(text, EscapeForm::Json) : text);
    return {};
  }
  return Fail(fmt::format("Unrecognised table format \"{}\"", name));
}

Result<std::string> BuildTableData(std::string_view format, std::string_view typeName,
                                   const std::vector<std::string>& columns, const FlatRows& rows, bool forTerminal) {
  std::string text;
  TRY(WriteTableData(format, typeName, columns, rows, forTerminal,
                     [&text](std::string_view piece) { text.append(piece); }));
  return text;
}

Result<void> PrintTableData(std::string_view format, std::string_view typeName, const std::vector<std::string>& columns,
                            const FlatRows& rows, bool forTerminal) {
  auto written = WriteTableData(format, typeName, columns, rows, forTerminal,
                                [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
  // The flush runs even when writing failed, and the result is returned unchanged.
  std::fflush(stdout);
  return written;
}

}  // namespace qx
