#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/flat_rows.h"

namespace qx {

// Takes a writer's text piece by piece, in order.
using TextOut = std::function<void(std::string_view)>;

// An aligned table of the rows' cells under the given columns, with a
// centred header and a rule line when header is set, handed to out a few
// lines at a time. No rows or no columns give no text; rows whose cells are
// all empty are left out. With escapeControls (for a terminal) the cells'
// control characters are escaped before the columns are measured.
void WriteListTable(const FlatRows& rows, const std::vector<std::string>& columns, bool header, bool escapeControls,
                    const TextOut& out);

// Tab-separated lines of the rows' cells ("-" for a missing member), with a
// header line when header is set, handed to out a few lines at a time. No
// rows or no columns give no text; rows lacking every column are left out.
// With escapeControls every character but tab and line feed is escaped as in
// text.
void WriteListCsv(const FlatRows& rows, const std::vector<std::string>& columns, bool header, bool escapeControls,
                  const TextOut& out);

// {"<typeName>":{"<id or name>":{column:value,...},...}} as compact JSON and a
// line feed; fails when a row has neither "id" nor "name".
Result<std::string> WriteJson(const FlatRows& rows, const std::vector<std::string>& columns, std::string_view typeName);

}  // namespace qx
