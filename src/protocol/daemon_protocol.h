#pragma once

#include <string_view>

// The names spoken between commands and the session daemon over its Unix
// socket: one HTTP request per call, the call's parameters as the body.
namespace qx::protocol {

// The path and host name that clients put in every request.
inline constexpr std::string_view kPath = "/qrx-daemon";
inline constexpr std::string_view kHost = "unix";

// Request headers (names compared without regard to letter case).
inline constexpr std::string_view kCallMethod = "QRX-Call-Method";
inline constexpr std::string_view kHostUrl = "QRX-Host-Url";
inline constexpr std::string_view kApiKey = "QRX-Api-Key";
inline constexpr std::string_view kUsername = "QRX-Username";
inline constexpr std::string_view kPassword = "QRX-Password";
inline constexpr std::string_view kTimeout = "QRX-Timeout";
inline constexpr std::string_view kAllowInsecure = "QRX-Allow-Insecure";
// The command's proxy variables and trust store (net::NetworkSettings::Text);
// absent when none is set.
inline constexpr std::string_view kNetworkSettings = "QRX-Network-Settings";

// The daemon's own procedures: a method name with this prefix never reaches
// a server.
inline constexpr std::string_view kProcedurePrefix = "qrx_daemon.";
inline constexpr std::string_view kPing = "qrx_daemon.ping";
inline constexpr std::string_view kPeekJob = "qrx_daemon.peek_job";
inline constexpr std::string_view kAwaitJob = "qrx_daemon.await_job";
// What the daemon is and holds, as text for people; and the request to end
// once it has answered what it accepted.
inline constexpr std::string_view kStatus = "qrx_daemon.status";
inline constexpr std::string_view kStop = "qrx_daemon.stop";
// The latest record the daemon has seen of a job, answered at once.
inline constexpr std::string_view kJobProgress = "qrx_daemon.job_progress";
// The GNU build id of the daemon's program as a JSON string, answered at once:
// a daemon that cannot be dumped hides /proc/<pid>/exe from the commands.
inline constexpr std::string_view kBuildId = "qrx_daemon.build_id";

// The body of the answer to kPing: a JSON string, quotes included.
inline constexpr std::string_view kPong = "\"pong\"";

}  // namespace qx::protocol
