#pragma once

#include <vector>

#include <boost/json/object.hpp>

#include "cli/command.h"
#include "cli/flag_maps.h"
#include "util/error.h"

namespace qx::commands {

// The dataset enum registry: the enum options of dataset create and update,
// and the dataset type (which lowers the type in list output).
const cli::EnumRegistry& DatasetRegistry();

// The options that dataset create and update share, then the extra ones.
std::vector<cli::Option> DatasetPropertyOptions(std::vector<cli::Option> extra = {});

// The column names that dataset lists offer for completion before the
// server is asked: the members and the common properties of a dataset.
std::vector<std::string> DatasetColumnNames();

// Builds the property object from the given options: sizes in bytes,
// volblocksize as "512" or "16K", create_parents as create_ancestors, -o pairs
// and -u user properties; every other option through ParseStringAndValidate.
Result<boost::json::object> BuildDatasetProperties(const cli::typeFlagMaps& flags, const cli::EnumRegistry& registry);

}  // namespace qx::commands
