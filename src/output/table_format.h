#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "output/writers.h"
#include "util/error.h"
#include "util/flat_rows.h"

namespace qx {

// The leading columns, then every other member name found in any row, once
// each, in byte order.
std::vector<std::string> GetUsedPropertyColumns(const FlatRows& rows, const std::vector<std::string>& leading);

// Writes the rows in the given format ("table", "csv", "compact" or "json",
// any letter case) to out: tables and tab-separated lines as they are laid
// out, JSON once it is whole. forTerminal escapes the control characters of
// the cells (in JSON, DEL and C1 characters as \u escapes of the same
// value). A failure (an unknown format, a row JSON cannot write) comes before
// any text.
Result<void> WriteTableData(std::string_view format, std::string_view typeName, const std::vector<std::string>& columns,
                            const FlatRows& rows, bool forTerminal, const TextOut& out);

// The whole text WriteTableData writes.
Result<std::string> BuildTableData(std::string_view format, std::string_view typeName,
                                   const std::vector<std::string>& columns, const FlatRows& rows,
                                   bool forTerminal = false);

// Writes the rows as WriteTableData does to standard output, and flushes it.
Result<void> PrintTableData(std::string_view format, std::string_view typeName, const std::vector<std::string>& columns,
                            const FlatRows& rows, bool forTerminal);

}  // namespace qx
