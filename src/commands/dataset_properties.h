#pragma once

#include <boost/json/object.hpp>

#include "cli/flag_maps.h"
#include "util/error.h"

namespace qx::cli {
class Command;
}

namespace qx::commands {

// The dataset enum registry: the enum options of dataset create and update,
// and the dataset type (which lowers the type in list output).
const EnumRegistry& DatasetRegistry();

// Declares the options that dataset create and update share.
void AddDatasetPropertyOptions(cli::Command& command);

// Builds the property object from the given options: sizes in bytes,
// volblocksize as "512" or "16K", create_parents as create_ancestors, -o pairs
// and -u user properties; every other option through ParseStringAndValidate.
Result<boost::json::object> BuildDatasetProperties(const typeFlagMaps& flags, const EnumRegistry& registry);

}  // namespace qx::commands
