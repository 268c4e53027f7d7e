#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/flat_rows.h"

namespace qx {

// The leading columns, then every other member name found in any row, once
// each, in byte order.
std::vector<std::string> GetUsedPropertyColumns(const FlatRows& rows, const std::vector<std::string>& leading);

// The whole output text of the rows in the given format ("table", "csv",
// "compact" or "json", any letter case). forTerminal escapes the control
// characters of the cells (in JSON, DEL and C1 characters as \u escapes of
// the same value).
Result<std::string> BuildTableData(std::string_view format, std::string_view typeName,
                                   const std::vector<std::string>& columns, const FlatRows& rows,
                                   bool forTerminal = false);

// Writes the text to standard output unchanged, at once.
void PrintTable(std::string_view text);

}  // namespace qx
