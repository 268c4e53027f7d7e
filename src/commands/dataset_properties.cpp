/*
 * Builds the dataset option table, the enum registry and the property object that dataset create
 * and update send. The enumOptions table is the one source for the enum options, for the value
 * lists in the registry and for the enum column names, so a row added there appears in all three.
 * BuildDatasetProperties walks the used flags and turns each into JSON: sizes become byte counts,
 * volblocksize becomes a short text, create_parents is renamed, -o pairs are merged in, and -u
 * user properties are added after the walk.
 */
#include "commands/dataset_properties.h"

#include <boost/json.hpp>

#include "cli/command.h"
#include "commands/kit.h"
#include "util/json.h"
#include "util/size.h"
#include "util/strings.h"

namespace qx::commands {
namespace {

// Yields 50 values: the 9 fixed ones, zstd-1 to zstd-19, zstd-fast, zstd-fast-1 to zstd-fast-9,
// zstd-fast-10 to zstd-fast-100 in steps of 10, then zstd-fast-500 and zstd-fast-1000.
std::vector<std::string> compressionValues() {
  std::vector<std::string> values{"on", "off", "gzip", "gzip-1", "gzip-9", "lz4", "lzjb", "zle", "zstd"};
  for (int i = 1; i <= 19; ++i) values.push_back("zstd-" + std::to_string(i));
  values.push_back("zstd-fast");
  for (int i = 1; i <= 9; ++i) values.push_back("zstd-fast-" + std::to_string(i));
  for (int i = 10; i <= 100; i += 10) values.push_back("zstd-fast-" + std::to_string(i));
  values.push_back("zstd-fast-500");
  values.push_back("zstd-fast-1000");
  return values;
}

// Each size is listed both with a suffix and as a byte count, so either spelling passes
// validation; volBlockSize then turns both into the same text.
const EnumValues kBlockSizes{"volblocksize",
                             {"512B", "512", "1K", "1024", "2K", "2048", "4K", "4096", "8K", "8192", "16K", "16384",
                              "32K", "32768", "64K", "65536", "128K", "131072"}};
const EnumValues kSnapdev{"snapdev", {"hidden", "visible"}};
const EnumValues kDatasetType{"type", {"volume", "filesystem"}};

// Options whose text is a size, sent as a number of bytes.
constexpr std::string_view kSizeOptions[] = {
    "quota", "refquota", "reservation", "refreservation", "special_small_block_size", "volsize"};

// An enum option: its default, help text before the list of values, and values.
struct EnumOption {
  const char* def;
  const char* help;
  // values.name also names the option, and DatasetColumnNames turns it into a column name with "-"
  // replaced by "_".
  EnumValues values;
  const char* pageHelp = "";  // for the manual page, where help says nothing
};

const std::vector<EnumOption>& enumOptions() {
  // A function-local static, built once on first use; the registry keeps pointers into its values,
  // and these stay valid because the vector lives until the program ends.
  static const std::vector<EnumOption> options{
      {"standard", "Controls the behavior of synchronous requests ", {"sync", {"standard", "always", "disabled"}}},
      {"hidden",
       "Controls whether the .zfs directory is disabled, hidden or visible ",
       {"snapdir", {"disabled", "hidden", "visible"}}},
      {"off", "Controls the compression algorithm used for this dataset\n", {"compression", compressionValues()}},
      {"inherit",
       "Controls whether the access time for files is updated when they are read ",
       {"atime", {"inherit", "on", "off"}}},
      {"inherit",
       "Controls whether processes can be executed from within this file system ",
       {"exec", {"inherit", "on", "off"}}},
      {"inherit",
       "Controls whether ACLs are enabled and if so what type of ACL to use ",
       {"acltype", {"inherit", "posix", "nfsv4", "off"}}},
      {"inherit",
       "Controls how an ACL is modified during chmod(2) and how inherited ACEs are modified by the file creation "
       "mode ",
       {"aclmode", {"inherit", "passthrough", "restricted", "discard"}}},
      {"inherit",
       "",
       {"deduplication", {"inherit", "on", "verify", "off"}},
       "Whether blocks already stored are stored once only (verify: after comparing them byte for byte)."},
      {"inherit",
       "",
       {"checksum", {"inherit", "on", "off", "fletcher2", "fletcher4", "sha256", "sha512", "skein", "edonr", "blake3"}},
       "The checksum that guards the integrity of the data blocks."},
      {"inherit", "", {"readonly", {"inherit", "on", "off"}}, "Whether the dataset can be changed."},
      {"inherit",
       "",
       {"casesensitivity", {"inherit", "sensitive", "insensitive"}},
       "Whether file names that differ only in case name the same file; set when the dataset is created."},
      {"inherit",
       "",
       {"share-type", {"inherit", "generic", "multiprotocol", "nfs", "smb", "apps"}},
       "What the dataset is prepared for sharing with, which chooses fitting defaults for its ACLs and case "
       "sensitivity."},
  };
  return options;
}

cli::EnumRegistry buildRegistry() {
  // Collects pointers to the value list of every table row and to the three standalone lists; the
  // pointed-to objects are statics or namespace constants.
  std::vector<const EnumValues*> lists;
  for (const auto& o : enumOptions()) lists.push_back(&o.values);
  lists.push_back(&kBlockSizes);
  lists.push_back(&kSnapdev);
  lists.push_back(&kDatasetType);
  return MakeRegistry(lists);
}

// A linear scan over six names with exact comparison, so the names must be spelled as usedFlags
// holds them (with underscores, as the create_parents and user_props checks also assume).
bool isSizeOption(std::string_view name) {
  for (auto s : kSizeOptions) {
    if (s == name) return true;
  }
  return false;
}

Result<std::int64_t> parseSizeOption(const std::string& name, const std::string& text) {
  auto size = ParseSizeString(text);
  if (!size) return Fail("Failed to parse " + name + ": " + size.error().message);
  // A text that parses correctly can still be negative; it gets its own message here instead of
  // being sent.
  if (*size < 0) return Fail("Failed to parse " + name + ": negative numbers are not permitted");
  return *size;
}

Result<std::string> volBlockSize(const std::string& text, const cli::EnumRegistry& registry) {
  // The text is validated against the registry first, so only the listed spellings get this far.
  // For example "512" gives 512, below 1024, and is sent as "512"; "16384" or "16K" gives 16384,
  // and 16384 / 1024 = 16 is sent as "16K". Every listed size of 1024 or more is a multiple of
  // 1024, so the division is exact.
  auto value = TRY(cli::ParseStringAndValidate("volblocksize", text, &registry));
  auto size = ParseSizeString(TextForm(value));
  if (!size) return Fail("Failed to parse volblocksize: " + size.error().message);
  if (*size < 1024) return std::to_string(*size);
  return std::to_string(*size / 1024) + "K";
}

}  // namespace

const cli::EnumRegistry& DatasetRegistry() {
  // Built on the first call and shared by every later call.
  static const cli::EnumRegistry registry = buildRegistry();
  return registry;
}

std::vector<cli::Option> DatasetPropertyOptions(std::vector<cli::Option> extra) {
  using cli::BoolOption;
  using cli::Int64Option;
  using cli::StringOption;
  // The resulting order is these three options, then one option per enumOptions row in table
  // order, then rest, then the caller's extra options.
  std::vector<cli::Option> options{
      StringOption("comments", 0, "", "User defined comments"),
      StringOption("managedby", 0, "quarrix_ctl", "Manager of this dataset, must not be empty"),
      cli::WithPageHelp(StringOption("recordsize", 0, "", ""),
                        "The largest block size of the files of a file system, such as 128K or 1M."),
  };
  for (const auto& o : enumOptions()) {
    options.push_back(cli::WithPageHelp(OptionWithValues(0, o.def, o.help, o.values), o.pageHelp));
  }
  std::vector<cli::Option> rest{
      cli::WithPageHelp(StringOption("quota", 0, "0", ""),
                        "The most space the dataset and its children may use, as a size such as 10G; 0 for none."),
      Int64Option("quota-warning", 0, 0, "Percentage (1-100 or 0)"),
      Int64Option("quota-critical", 0, 0, "Percentage (1-100 or 0)"),
      cli::WithPageHelp(StringOption("refquota", 0, "0", ""),
                        "The most space the dataset itself may use, its snapshots and children not counted; 0 for "
                        "none."),
      Int64Option("refquota-warning", 0, 0, "Percentage (1-100 or 0)"),
      Int64Option("refquota-critical", 0, 0, "Percentage (1-100 or 0)"),
      cli::WithPageHelp(StringOption("reservation", 0, "0", ""),
                        "Space kept for the dataset and its children, as a size; 0 for none."),
      cli::WithPageHelp(StringOption("refreservation", 0, "0", ""),
                        "Space kept for the dataset itself, its snapshots and children not counted; 0 for none."),
      cli::WithPageHelp(StringOption("special-small-block-size", 0, "0", ""),
                        "Blocks up to this size are stored on the pool's special devices, as a size such as 32K; 0 "
                        "for none."),
      cli::WithPageHelp(Int64Option("copies", 0, 0, ""), "How many copies of each data block are stored (1 to 3)."),
      BoolOption("create-parents", 'p', false, "Creates all the non-existing parent datasets"),
      StringOption("user-props", 'u', "", "Sets the specified properties"),
      StringOption("option", 'o', "", "Specify property=value,..."),
      BoolOption("allow-shrinking", 0, false,
                 "By default, shrinking a volume to a smaller size is not permitted. This flag disables this check."),
      StringOption("volsize", 'V', "0",
                   "Creates a volume of the given size instead of a filesystem, should be a multiple of the block "
                   "size."),
      OptionWithValues('b', "512", "Volume block size ", kBlockSizes),
      BoolOption("sparse", 's', false, "Creates a sparse volume with no reservation"),
      cli::WithPageHelp(BoolOption("force-size", 0, false, ""),
                        "Create the volume with the size given even where it is not a multiple of the block size "
                        "or the pool warns against it."),
      OptionWithValues(0, "hidden", "Controls whether the volume snapshot devices are hidden or visible ", kSnapdev),
  };
  // Both lists are moved from element by element and are not used afterwards; extra is taken by
  // value so it can be moved from.
  for (auto* list : {&rest, &extra}) {
    for (auto& option : *list) options.push_back(std::move(option));
  }
  return options;
}

Result<boost::json::object> BuildDatasetProperties(const cli::typeFlagMaps& flags, const cli::EnumRegistry& registry) {
  boost::json::object properties;
  // The -o pairs are written into the same object as the other flags, so a key that is set both
  // ways keeps whichever value is written last.
  for (const auto& [name, text] : flags.usedFlags) {
    if (isSizeOption(name)) {
      auto size = TRY(parseSizeOption(name, text));
      properties[name] = size;
    } else if (name == "volblocksize") {
      auto size = TRY(volBlockSize(text, registry));
      properties[name] = size;
    } else if (name == "create_parents") {
      // Sent as a boolean under the server's name create_ancestors; any text other than "true"
      // gives false.
      properties["create_ancestors"] = text == "true";
    } else if (name == "option") {
      TRY(cli::WriteKvArrayToMap(properties, cli::ConvertParamsStringToKvArray(text), &registry));
    } else if (name == "user_props") {
      // Skipped here so that user properties are built in one place after the walk, wherever
      // user_props falls in the iteration order.
      continue;
    } else {
      properties[name] = TRY(cli::ParseStringAndValidate(name, text, &registry));
    }
  }
  if (auto it = flags.usedFlags.find("user_props"); it != flags.usedFlags.end()) {
    boost::json::array userProperties;
    const auto kv = cli::ConvertParamsStringToKvArray(it->second);
    // Walks the list two entries at a time; a trailing key without a value is dropped. For
    // example, with 5 entries the pairs are (0,1) and (2,3), and entry 4 is ignored.
    for (std::size_t i = 0; i + 1 < kv.size(); i += 2) {
      // A value that fails validation aborts the whole build, not just this pair.
      auto value = TRY(cli::ParseStringAndValidate(kv[i], kv[i + 1], &registry));
      userProperties.push_back(boost::json::object{{"key", kv[i]}, {"value", std::move(value)}});
    }
    // Set whenever -u was used, even if it yields no pairs (then as an empty array).
    properties["user_properties"] = std::move(userProperties);
  }
  return properties;
}

std::vector<std::string> DatasetColumnNames() {
  std::vector<std::string> names{"name",       "type",       "pool",        "used",           "available",
                                 "referenced", "mountpoint", "encrypted",   "origin",         "managedby",
                                 "comments",   "recordsize", "volsize",     "volblocksize",   "sparse",
                                 "quota",      "refquota",   "reservation", "refreservation", "snapdev"};
  // For example share-type becomes the column share_type.
  for (const auto& o : enumOptions()) names.push_back(ReplaceAll(o.values.name, "-", "_"));
  return names;
}

}  // namespace qx::commands
