/*
 * Opens and drives the client's HTTP exchanges with the daemon over a Unix stream socket. Connect
 * dials the path and accepts the peer only when SO_PEERCRED shows it runs as this effective user,
 * recording its pid, while Probe only dials to learn whether anyone listens. Exchange writes one
 * request, reads the answer with an HttpReader bounded by the request's answerWithin, and sorts
 * each ending into Answered, NotDelivered, Dropped or Failed, so callers can tell whether the
 * request may be sent again. The socket stays open afterwards only when both sides want keep-alive
 * and nothing unread is left.
 */
#include "client/daemon_connection.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/daemon_protocol.h"
#include "protocol/http1.h"
#include "util/duration.h"
#include "util/os_error.h"

namespace qx {

namespace {

// An answer's status line and headers never come near this.
constexpr std::size_t kMaxHeadSize = 64 * 1024;

// A socket connected to path, or the connect error number.
int connectTo(const std::string& path, UniqueFd& socket) {
  sockaddr_un address{};
  // sun_path must hold the path plus a terminating zero byte, which the zero-initialised address
  // supplies; with Linux's 108-byte sun_path, a 107-byte path fits and a 108-byte one gets
  // ENAMETOOLONG.
  if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return errno;
  int result;
  // A connect interrupted by a signal is tried again rather than reported as a failure.
  do {
    result = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return errno;
  socket = std::move(fd);
  return 0;
}

// A refused connect (a socket file nobody listens on) or a missing path both mean no daemon, which
// callers may recover by starting one; any other error is a plain failure.
bool noDaemonError(int error) { return error == ECONNREFUSED || error == ENOENT; }

// The text of a system error as the daemon client reports it ("Broken pipe").
std::string systemText(int error) { return std::strerror(error); }

// Why a read failed; a read that timed out names the bound.
std::string readErrorText(int error, const DaemonHttpRequest& request) {
  // An expired SO_RCVTIMEO shows up as EAGAIN or EWOULDBLOCK; only a positive bound set one, so
  // with a zero bound the system text is reported instead.
  if ((error == EAGAIN || error == EWOULDBLOCK) && request.answerWithin.count() > 0) {
    return "the daemon gave no answer within " + FormatDuration(request.answerWithin);
  }
  return systemText(error);
}

}  // namespace

std::string DaemonRequestHead(const DaemonHttpRequest& request, bool keepOpen) {
  // Only a POST carries a body length; a GET is sent with none.
  return protocol::HttpRequestHead(request.post ? "POST" : "GET", protocol::kPath, protocol::kHost, request.headers,
                                   request.post ? std::optional<std::size_t>(request.body.size()) : std::nullopt,
                                   keepOpen);
}

DaemonExchange DaemonConnection::Connect(const std::string& path, DaemonConnection& connection, std::string& error) {
  UniqueFd socket;
  if (int failed = connectTo(path, socket); failed != 0) {
    error = "dial unix " + path + ": connect: " + ErrnoText(failed);
    return noDaemonError(failed) ? DaemonExchange::NoDaemon : DaemonExchange::Failed;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  // The peer's credentials are checked right after connecting, so a socket served by another user
  // is refused before any request byte is written.
  if (::getsockopt(socket.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    error = path + ": could not identify the daemon: " + ErrnoText(errno);
    return DaemonExchange::Failed;
  }
  if (peer.uid != ::geteuid()) {
    error = path + " is served by a process of user " + std::to_string(peer.uid) + ", not of this user (" +
            std::to_string(::geteuid()) + "); refusing to use it";
    return DaemonExchange::Failed;
  }
  connection.socket = std::move(socket);
  connection.path = path;
  connection.peerPid = peer.pid;
  return DaemonExchange::Answered;
}

DaemonExchange DaemonConnection::Probe(const std::string& path) {
  UniqueFd socket;
  int failed = connectTo(path, socket);
  if (failed == 0) return DaemonExchange::Answered;
  return noDaemonError(failed) ? DaemonExchange::NoDaemon : DaemonExchange::Failed;
}

DaemonExchange DaemonConnection::Exchange(const DaemonHttpRequest& request, bool keepOpen, DaemonHttpResponse& response,
                                          std::string& error, AnswerSink* sink) {
  timeval bound{};
  // Only whole seconds count: 1500ms becomes 1s, and a zero bound leaves receives with no time
  // limit.
  bound.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(request.answerWithin).count();
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  // Head and body go out together, the body without a copy.
  std::string head = DaemonRequestHead(request, keepOpen);
  iovec pieces[2] = {{head.data(), head.size()}, {const_cast<char*>(request.body.data()), request.body.size()}};
  std::size_t count = request.body.empty() ? 1 : 2;
  iovec* next = pieces;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = count;
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
    // which is what lets EPIPE be reported as NotDelivered.
    ssize_t n = ::sendmsg(socket.Get(), &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int failed = errno;
      error = "write unix " + path + ": " + systemText(failed);
      Close();
      // A peer that closed before reading the whole request never ran it.
      return failed == EPIPE || failed == ECONNRESET ? DaemonExchange::NotDelivered : DaemonExchange::Failed;
    }
    auto written = static_cast<std::size_t>(n);
    // Pieces that were fully written are skipped. With a 200-byte head, a 50-byte body and n =
    // 230, the head is dropped and the body piece resumes 30 bytes in, with 20 left.
    while (count > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }

  auto fail = [&](DaemonExchange outcome, std::string_view why) {
    error = "read unix " + path + ": " + std::string(why);
    Close();
    return outcome;
  };
  using End = protocol::HttpReader::End;
  protocol::HttpReader reader(socket.Get(), kMaxHeadSize);
  protocol::HttpHead answer;
  std::string body;
  auto read = reader.ReadHead(answer);
  // A body is read only after a status line parsed. Only a non-error answer streams into the sink,
  // given the length unless chunked; an error answer's text is collected so the caller can report
  // it.
  if (read.end == End::Message && answer.status != 0) {
    if (sink != nullptr && answer.status < 400) {
      sink->Expect(answer.chunked ? std::nullopt : answer.length);
      read = reader.ReadBody(answer, [sink](std::string_view piece) { sink->Take(piece); });
    } else {
      read = reader.ReadBody(answer, [&body](std::string_view piece) { body.append(piece); });
    }
  }
  // A status of zero means no HTTP head was parsed, which decides how a Message or Malformed
  // ending is described.
  const bool headRead = answer.status != 0;
  constexpr std::string_view kClosed = "the daemon closed the connection without answering";
  switch (read.end) {
    case End::Message:
      if (!headRead) return fail(DaemonExchange::Failed, "the daemon's answer is not HTTP");
      break;
    case End::Closed:
      // Reset with nothing answered: the daemon closed with the request
      // still unread, so it never ran it.
      return fail(read.errorNumber == ECONNRESET ? DaemonExchange::NotDelivered : DaemonExchange::Dropped, kClosed);
    case End::Cut: return fail(DaemonExchange::Failed, kClosed);
    case End::Failed: return fail(DaemonExchange::Failed, readErrorText(read.errorNumber, request));
    case End::HeadTooLong: return fail(DaemonExchange::Failed, "the daemon's answer has an over-long header");
    case End::Malformed:
      return fail(DaemonExchange::Failed,
                  headRead ? "the daemon's answer has a bad chunk" : "the daemon's answer is not HTTP");
  }
  // What follows a chunked body, and bytes nobody asked for, end the connection.
  const bool keepAlive = keepOpen && answer.keepAlive && !answer.chunked && !reader.HasMore();
  response.status = answer.status;
  response.body = std::move(body);
  response.keepAlive = keepAlive;
  // A connection that is not kept is closed here, so the next request opens a fresh one.
  if (!keepAlive) Close();
  error.clear();
  return DaemonExchange::Answered;
}

}  // namespace qx
