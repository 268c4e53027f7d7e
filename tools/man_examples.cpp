/*
 * Supplies the text the manual-page generator adds beyond the command tree. That is a list of
 * pairs, each a command path and its example text, plus the root page's version, summary,
 * description, environment variables and files. commandExamples starts from a literal table and
 * appends generated entries for six iSCSI object kinds through addIscsiKind. ManTexts packs that
 * list together with the fixed root texts into a single cli::ManPageTexts. Each pair's key is the
 * full command path as typed, so the key itself says which page the example belongs to.
 */
#include "man_examples.h"

#include "util/build_info.h"

namespace qx::tools {
namespace {

// The object commands of the iSCSI kinds share their examples.
void addIscsiKind(std::vector<std::pair<std::string, std::string>>& out, const std::string& kind) {
  // The prefix is built once, and each of the four entries appends a subcommand word. For the kind
  // "portal" the keys end in "portal list", "portal delete", "portal create" and "portal update".
  const std::string path = "quarrix_ctl share iscsi " + kind;
  // The lines of an example are joined with "\n". Lines starting with "#" read as shell comments
  // above the command lines they describe.
  out.push_back({path + " list", "# List every " + kind + ", then those matching a search term\n" + path +
                                     " list\n" + path + " list 3 --json"});
  // The plural is made by appending "s", so "targetextent" gives "targetextents". The first
  // command carries -n, the preview the remark speaks of, and the second repeats it without.
  out.push_back({path + " delete", "# Delete the " + kind + "s with ids 3 and 4, after seeing what would go\n" + path +
                                       " delete -n 3 4\n" + path + " delete 3 4"});
  // Create and update point only at --help, because each kind's members are given as options
  // rather than shown in a fixed example.
  out.push_back({path + " create", "# Create a " + kind + "; its members are given as options\n" + path +
                                       " create --help"});
  out.push_back({path + " update", "# Change a " + kind + " found by its id\n" + path + " update --help"});
}

// Builds the list in a fixed order: the literal table first, then four entries for each of the six
// kinds, then one group entry per kind. No key is checked for repeats, and the generated keys do
// not overlap the literal ones.
std::vector<std::pair<std::string, std::string>> commandExamples() {
  // Each value may hold several command lines and remarks. A path whose command has subcommands
  // gets a short example drawn from one of them.
  std::vector<std::pair<std::string, std::string>> out{
      {"quarrix_ctl",
       "# Store a connection once, then use it\n"
       "quarrix_ctl config add prod --host storage1.example --api-key-stdin < key.txt\n"
       "quarrix_ctl dataset list -r -o name,used,available\n"
       "# The same without a configuration file\n"
       "QUARRIX_API_KEY=... quarrix_ctl --host storage1.example dataset list"},
      {"quarrix_ctl completion",
       "# Load completion into the running bash, zsh or fish\n"
       "source <(quarrix_ctl completion bash)\n"
       "source <(quarrix_ctl completion zsh)\n"
       "quarrix_ctl completion fish | source"},
      {"quarrix_ctl help", "quarrix_ctl help dataset create"},
      {"quarrix_ctl version", "quarrix_ctl version\n# The same\nquarrix_ctl --version"},
      {"quarrix_ctl job", "quarrix_ctl job list --sort-by=-id"},
      {"quarrix_ctl job list",
       "quarrix_ctl job list\n"
       "# The running jobs, newest first\n"
       "quarrix_ctl job list -c -o id,method,state,percent --sort-by=-id | grep RUNNING"},
      {"quarrix_ctl job wait",
       "# Follow a replication whose command was interrupted\n"
       "quarrix_ctl job wait 17"},
      {"quarrix_ctl job abort", "quarrix_ctl job abort 17"},
      {"quarrix_ctl config login", "quarrix_ctl config login"},
      {"quarrix_ctl config add",
       "# Read the API key from standard input, so that it stays out of ps and the history\n"
       "quarrix_ctl config add prod --host storage1.example --api-key-stdin < key.txt\n"
       "# A server with a self-signed certificate\n"
       "quarrix_ctl config add lab --host 10.0.0.5:8443 --allow-insecure --api-key-stdin < key.txt"},
      {"quarrix_ctl config set", "quarrix_ctl config set prod --host storage2.example"},
      {"quarrix_ctl config show", "quarrix_ctl config show"},
      {"quarrix_ctl config list", "quarrix_ctl config list"},
      {"quarrix_ctl config remove", "quarrix_ctl config remove lab"},
      {"quarrix_ctl dataset",
       "quarrix_ctl dataset create tank/projects --compression lz4 --quota 10G\n"
       "quarrix_ctl dataset list tank -r"},
      {"quarrix_ctl dataset create",
       "# A file system and a volume\n"
       "quarrix_ctl dataset create tank/projects --compression lz4 --quota 10G\n"
       "quarrix_ctl dataset create tank/vm-disk --volsize 1G --volblocksize 16K"},
      {"quarrix_ctl dataset update", "quarrix_ctl dataset update tank/projects --compression zstd"},
      {"quarrix_ctl dataset delete",
       "# See what a recursive delete would destroy, then delete\n"
       "quarrix_ctl dataset delete -r -n tank/projects\n"
       "quarrix_ctl dataset delete -r tank/projects"},
      {"quarrix_ctl dataset list",
       "quarrix_ctl dataset list -r -o name,used,available,compression\n"
       "# The largest first\n"
       "quarrix_ctl dataset list -r -o name,used --sort-by=-used\n"
       "quarrix_ctl dataset list tank --json"},
      {"quarrix_ctl dataset promote", "quarrix_ctl dataset promote tank/clone"},
      {"quarrix_ctl dataset rename",
       "quarrix_ctl dataset rename tank/media tank/pictures\n"
       "# Rename a snapshot within its dataset\n"
       "quarrix_ctl dataset rename tank/media@daily weekly"},
      {"quarrix_ctl list", "quarrix_ctl list tank -r -t filesystem,snapshot"},
      {"quarrix_ctl snapshot", "quarrix_ctl snapshot create tank/projects@before-upgrade"},
      {"quarrix_ctl snapshot create",
       "quarrix_ctl snapshot create tank/projects@before-upgrade\n"
       "# Snapshot a dataset and its children, replacing an older snapshot of that name\n"
       "quarrix_ctl snapshot create -r -d tank@nightly"},
      {"quarrix_ctl snapshot delete",
       "quarrix_ctl snapshot delete -r -n tank@nightly\n"
       "quarrix_ctl snapshot delete -r tank@nightly"},
      {"quarrix_ctl snapshot list", "quarrix_ctl snapshot list tank/projects"},
      {"quarrix_ctl snapshot clone", "quarrix_ctl snapshot clone tank/projects@before-upgrade tank/projects-copy"},
      {"quarrix_ctl snapshot rename", "quarrix_ctl snapshot rename tank/projects@nightly nightly-old"},
      {"quarrix_ctl snapshot rollback",
       "# List the newer snapshots a rollback would destroy\n"
       "quarrix_ctl snapshot rollback -r -n tank/projects@before-upgrade\n"
       "quarrix_ctl snapshot rollback -r tank/projects@before-upgrade"},
      {"quarrix_ctl share", "quarrix_ctl share nfs list"},
      {"quarrix_ctl share nfs", "quarrix_ctl share nfs create tank/projects --ro"},
      {"quarrix_ctl share nfs create",
       "quarrix_ctl share nfs create tank/projects --networks 10.0.0.0/24 --ro"},
      {"quarrix_ctl share nfs update", "quarrix_ctl share nfs update tank/projects --enabled=false"},
      {"quarrix_ctl share nfs delete",
       "quarrix_ctl share nfs delete --dry-run tank/projects\n"
       "quarrix_ctl share nfs delete tank/projects"},
      {"quarrix_ctl share nfs list", "quarrix_ctl share nfs list -o id,path,enabled"},
      {"quarrix_ctl share iscsi", "quarrix_ctl share iscsi create tank/vm-disk --activate"},
      {"quarrix_ctl share iscsi create",
       "# Share a volume and attach it to this host\n"
       "quarrix_ctl share iscsi create tank/vm-disk --activate"},
      {"quarrix_ctl share iscsi activate", "quarrix_ctl share iscsi activate tank/vm-disk"},
      {"quarrix_ctl share iscsi deactivate", "quarrix_ctl share iscsi deactivate tank/vm-disk"},
      {"quarrix_ctl share iscsi delete",
       "quarrix_ctl share iscsi delete -n tank/vm-disk\n"
       "quarrix_ctl share iscsi delete tank/vm-disk"},
      {"quarrix_ctl share iscsi locate", "quarrix_ctl share iscsi locate tank/vm-disk"},
      {"quarrix_ctl share iscsi test", "quarrix_ctl share iscsi test"},
      {"quarrix_ctl share iscsi setup", "quarrix_ctl share iscsi setup"},
      {"quarrix_ctl share iscsi list", "quarrix_ctl share iscsi list"},
      {"quarrix_ctl share iscsi refresh", "quarrix_ctl share iscsi refresh"},
      {"quarrix_ctl service", "quarrix_ctl service list"},
      {"quarrix_ctl service list", "quarrix_ctl service list -o service,state,enable"},
      {"quarrix_ctl service start", "quarrix_ctl service start iscsitarget"},
      {"quarrix_ctl service stop", "quarrix_ctl service stop iscsitarget"},
      {"quarrix_ctl service restart", "quarrix_ctl service restart nfs"},
      {"quarrix_ctl service reload", "quarrix_ctl service reload nfs"},
      {"quarrix_ctl service enable", "quarrix_ctl service enable nfs iscsitarget"},
      {"quarrix_ctl service disable", "quarrix_ctl service disable nfs"},
      {"quarrix_ctl replication", "quarrix_ctl replication start tank/projects backup/projects -n auto-%Y-%m-%d"},
      {"quarrix_ctl replication start",
       "# Copy the snapshots named by a schema into another pool\n"
       "quarrix_ctl replication start tank/projects backup/projects -n auto-%Y-%m-%d_%H-%M"},
  };
  // Six kinds at four entries each add 24 pairs.
  for (const char* kind : {"target", "extent", "targetextent", "initiator", "portal", "auth"}) addIscsiKind(out, kind);
  // Gives each kind's own page a one-line example, its list command, so "share iscsi auth" shows
  // "share iscsi auth list". This loop and the one above name the same six kinds, and both lists
  // must be changed together or a kind ends up with subcommand examples but no group example, or
  // the reverse.
  for (const char* kind : {"target", "extent", "targetextent", "initiator", "portal", "auth"}) {
    out.push_back({std::string("quarrix_ctl share iscsi ") + kind,
                   std::string("quarrix_ctl share iscsi ") + kind + " list"});
  }
  return out;
}

}  // namespace

// The designated initializers must follow the member order of cli::ManPageTexts, as C++20
// requires. The examples are rebuilt on each call. The environment entries pair a variable name,
// or a comma-separated group of names, with its description. The files entries pair a path with
// its description.
cli::ManPageTexts ManTexts() {
  return {
      .version = kProgramVersion,
      .examples = commandExamples(),
      .summary = "manage storage on a Quarrix server",
      .description =
          "quarrix_ctl manages a Quarrix storage server: ZFS datasets and volumes, snapshots, NFS shares, "
          "iSCSI targets and extents, services and one-time replication. It also logs this host's iSCSI "
          "initiator in and out of the server's targets.\n\n"
          "Commands send their calls to a per-user background daemon (the same program, started on demand), "
          "which keeps logged-in sessions to the server and ends after three idle minutes. Connections are "
          "named and kept in a configuration file; see quarrix_ctl-config(1).\n\n"
          "Lists print as aligned tables, tab-separated lines or JSON; every command ends with status 0 or 1.",
      .environment =
          {{"QUARRIX_API_KEY",
            "The API key, used wherever --api-key is not given, so that the key stays out of the process "
            "list and the shell history."},
           {"HOME", "Where the configuration file and the daemon's socket are found."},
           {"HTTPS_PROXY, HTTP_PROXY, NO_PROXY", "The proxy for the connection to the server."},
           {"SSL_CERT_FILE", "A file of trusted certificates, in place of the system's."}},
      .files = {{"~/.quarrix_ctl/config.json", "The named connections (mode 0600)."},
                {"~/qrxdaemon.sock", "The daemon's socket."}},
  };
}

}  // namespace qx::tools
