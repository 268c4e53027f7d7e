#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/flat_object.h"
#include "cli/flag_maps.h"
#include "client/session.h"
#include "util/error.h"

namespace qx {

// The output format chosen by the json, no_headers and format options.
Result<std::string> GetTableFormat(const FlagMap& options);

// The columns named by the output option, split at every ",".
std::vector<std::string> EnumerateOutputProperties(const FlagMap& options);

// The leading columns, then every other member name found in any row, once
// each, in byte order.
std::vector<std::string> GetUsedPropertyColumns(const FlatRows& rows,
                                                const std::vector<std::string>& leading);

// The whole output text of the rows in the given format ("table", "csv",
// "compact" or "json", any letter case).
Result<std::string> BuildTableData(std::string_view format, std::string_view typeName,
                                   const std::vector<std::string>& columns, const FlatRows& rows);

// Writes the text to standard output unchanged, at once.
void PrintTable(Session& session, std::string_view text);

}  // namespace qx
