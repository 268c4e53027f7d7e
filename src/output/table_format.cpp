#include "output/table_format.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include <boost/json.hpp>
#include <fmt/core.h>

#include "output/writers.h"
#include "util/strings.h"

namespace qx {

std::vector<std::string> GetUsedPropertyColumns(const FlatRows& rows,
                                                const std::vector<std::string>& leading) {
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
                                   const std::vector<std::string>& columns, const FlatRows& rows) {
  std::string name = ToLower(format);
  if (name == "csv") return WriteListCsv(rows, columns, true);
  if (name == "compact") return WriteListCsv(rows, columns, false);
  if (name == "table") return WriteListTable(rows, columns, true);
  if (name == "json") return WriteJson(rows, columns, typeName);
  return Fail(fmt::format("Unrecognised table format \"{}\"", name));
}

void PrintTable(std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qx
