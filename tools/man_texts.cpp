/*
 * Holds the fixed texts for the manual pages that the command tree does not supply: the root
 * page's version, summary, description, environment and files, plus the whole page of the separate
 * network program. Both are built afresh on each call, with the version taken from
 * kProgramVersion. The network page comes back as a file name and its finished roff text, which
 * the page writer saves beside the generated pages.
 */
#include "man_texts.h"

#include <fmt/format.h>

#include "util/build_info.h"

namespace qx::tools {

// Leaves .examples unset, so that member keeps its default value. The remaining initializers
// follow the member order of cli::ManPageTexts, as designated initializers require.
cli::ManPageTexts ManTexts() {
  return {
      .version = kProgramVersion,
      .summary = "manage storage on a Quarrix server",
      .description =
          "quarrix_ctl manages a Quarrix storage server: ZFS datasets and volumes, snapshots, NFS shares, "
          "iSCSI targets and extents, services and one-time replication. It also logs this host's iSCSI "
          "initiator in and out of the server's targets.\n\n"
          "Commands send their calls to a per-user background daemon (the same program, started on demand), "
          "which keeps logged-in sessions to the server and ends after three idle minutes. Connections are "
          "named and kept in a configuration file; see quarrix_ctl-config(1).\n\n"
          "Lists print as aligned tables, tab-separated lines or JSON; every command ends with status 0 or 1.",
      .environment = {{"QUARRIX_API_KEY",
                       "The API key, used wherever --api-key is not given, so that the key stays out of the process "
                       "list and the shell history."},
                      {"HOME", "Where the configuration file and the daemon's socket are found."},
                      {"HTTPS_PROXY, HTTP_PROXY, NO_PROXY", "The proxy for the connection to the server."},
                      {"SSL_CERT_FILE", "A file of trusted certificates, in place of the system's."}},
      .files = {{"~/.quarrix_ctl/config.json", "The named connections (mode 0600)."},
                {"~/qrxdaemon.sock", "The daemon's socket."}},
  };
}

// The aggregate is {file name, text}; the writer appends the file name to the output directory.
// fmt::format fills in only the version in the .TH header line, and the rest is concatenated
// literal roff. .ad l sets left-aligned text and .nh turns off hyphenation. Hyphens are written as
// \- so that roff prints a real minus sign instead of a hyphen it may break on, and \fB and \fI
// start bold and italic, which \fR ends.
cli::ManPage NetworkProgramPage() {
  return {"quarrix_ctl-net.1",
          fmt::format(".TH \"QUARRIX_CTL\\-NET\" 1 \"\" \"quarrix_ctl {}\" \"User Commands\"\n", kProgramVersion) +
              ".ad l\n.nh\n"
              ".SH NAME\nquarrix_ctl\\-net \\- the network program of quarrix_ctl\n"
              ".SH SYNOPSIS\n\\fBquarrix_ctl\\-net\\fR \\fIcommand\\fR [flags]\n"
              ".SH DESCRIPTION\n"
              "\\fBquarrix_ctl\\fR(1) runs quarrix_ctl\\-net, installed beside it, for what needs the network: "
              "the per\\-user daemon that keeps the sessions to the server, and the config commands that connect "
              "to a server (config add, config set and config login). It takes the commands of quarrix_ctl; "
              "there is no need to run it by hand.\n"
              ".SH OPTIONS\nThose of \\fBquarrix_ctl\\fR(1) and its commands.\n"
              ".SH EXIT STATUS\nAs \\fBquarrix_ctl\\fR(1).\n"
              ".SH SEE ALSO\n\\fBquarrix_ctl\\fR(1)\n"};
}

}  // namespace qx::tools
