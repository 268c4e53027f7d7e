#pragma once

// A plain blocking HTTP/1.1 client connection to the session daemon's Unix
// socket: enough of the protocol for one request and its answer at a time.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/session.h"
#include "util/duration.h"
#include "util/files.h"

namespace qx {

// One request to the daemon: GET without a body, or POST with one.
struct DaemonHttpRequest {
  bool post = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // How long to wait for the daemon's answer; zero waits as long as it takes.
  Duration answerWithin{};
};

// The daemon's answer: its status, its whole body, and whether the
// connection may carry another request.
struct DaemonHttpResponse {
  unsigned status = 0;
  std::string body;
  bool keepAlive = false;
};

// How an exchange on a connection ended.
enum class DaemonExchange {
  Answered,      // the answer was read in full
  NoDaemon,      // the socket file is missing or nobody accepts on it
  NotDelivered,  // the daemon closed the connection before it read the request
  Dropped,       // the daemon read the request and closed without any answer
  Failed,        // anything else; the request may have reached the daemon
};

// A connection to the daemon's socket, checked to belong to a process of
// this user before anything is written.
class DaemonConnection {
 public:
  DaemonConnection() = default;

  // Connects to the socket at path and checks its owner; error receives the
  // message when the outcome is not Answered.
  static DaemonExchange Connect(const std::string& path, DaemonConnection& connection, std::string& error);
  // Whether a process accepts connections on path (without checking its owner).
  static DaemonExchange Probe(const std::string& path);

  // True while the connection is open.
  bool Open() const { return socket.Valid(); }
  // The process that accepted the connection (0 before Connect).
  pid_t PeerPid() const { return peerPid; }
  // Writes the request and reads the whole answer into response. Unless
  // keepOpen, the request asks the daemon to close the connection after its
  // answer (it then need not wait for this end to close it), and this end
  // closes it too. NotDelivered only when the daemon had already closed the
  // connection or closed it with the request unread. With a sink, the body
  // of an answer that is not an error (status below 400) goes to the sink as
  // it arrives and response.body stays empty; an error's body is read into
  // response.
  DaemonExchange Exchange(const DaemonHttpRequest& request, bool keepOpen, DaemonHttpResponse& response,
                          std::string& error, AnswerSink* sink = nullptr);
  // Closes the connection.
  void Close() { socket.Close(); }

 private:
  UniqueFd socket;
  std::string path;
  pid_t peerPid = 0;
};

// The request as it is written on the socket, body excluded; unless
// keepOpen, it asks for the connection to be closed after the answer.
std::string DaemonRequestHead(const DaemonHttpRequest& request, bool keepOpen = true);

}  // namespace qx
