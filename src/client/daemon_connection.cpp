#include "client/daemon_connection.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "protocol/daemon_protocol.h"
#include "util/duration.h"
#include "util/os_error.h"
#include "util/strings.h"

namespace qx {

namespace {


// Reads take up to this much at a time; a large answer is read straight
// into its body once its length is known.
constexpr std::size_t kReadChunk = 64 * 1024;
// An answer's status line and headers never come near this.
constexpr std::size_t kMaxHeadSize = 64 * 1024;

// A socket connected to path, or the connect error number.
int connectTo(const std::string& path, UniqueFd& socket) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return errno;
  int result;
  do {
    result = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return errno;
  socket = std::move(fd);
  return 0;
}

bool noDaemonError(int error) { return error == ECONNREFUSED || error == ENOENT; }

// The text of a system error as the daemon client reports it ("Broken pipe").
std::string systemText(int error) { return std::strerror(error); }

// Why a read failed; a read that timed out names the bound.
std::string readErrorText(int error, const DaemonHttpRequest& request) {
  if ((error == EAGAIN || error == EWOULDBLOCK) && request.answerWithin.count() > 0) {
    return "the daemon gave no answer within " + FormatDuration(request.answerWithin);
  }
  return systemText(error);
}

// The text without leading and trailing blanks and tabs.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Parses a whole decimal number (or a hexadecimal one for chunk sizes).
bool parseSize(std::string_view text, std::size_t& value, int base = 10) {
  text = trimBlanks(text);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// What the head of an answer says about its body.
struct AnswerHead {
  unsigned status = 0;
  bool keepAlive = true;
  bool chunked = false;
  bool hasLength = false;
  std::size_t length = 0;
};

bool parseHead(std::string_view head, AnswerHead& out) {
  auto lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ') return false;
  out.keepAlive = statusLine[7] != '0';
  std::size_t status = 0;
  if (!parseSize(statusLine.substr(9, 3), status)) return false;
  out.status = static_cast<unsigned>(status);
  while (lineEnd != std::string_view::npos) {
    auto start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (EqualsIgnoringCase(name, "Content-Length")) {
      if (!parseSize(value, out.length)) return false;
      out.hasLength = true;
    } else if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      out.chunked = EqualsIgnoringCase(value, "chunked");
    } else if (EqualsIgnoringCase(name, "Connection")) {
      if (EqualsIgnoringCase(value, "close")) out.keepAlive = false;
      if (EqualsIgnoringCase(value, "keep-alive")) out.keepAlive = true;
    }
  }
  return true;
}

}  // namespace

std::string DaemonRequestHead(const DaemonHttpRequest& request) {
  std::string head = request.post ? "POST " : "GET ";
  head += protocol::kPath;
  head += " HTTP/1.1\r\nHost: ";
  head += protocol::kHost;
  head += "\r\n";
  for (const auto& [name, value] : request.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (request.post) {
    head += "Content-Length: ";
    head += std::to_string(request.body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

DaemonExchange DaemonConnection::Connect(const std::string& path, DaemonConnection& connection,
                                         std::string& error) {
  UniqueFd socket;
  if (int failed = connectTo(path, socket); failed != 0) {
    error = "dial unix " + path + ": connect: " + ErrnoText(failed);
    return noDaemonError(failed) ? DaemonExchange::NoDaemon : DaemonExchange::Failed;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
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

bool DaemonConnection::readMore(std::string& buffer, std::string& error, int& errorNumber) {
  std::size_t old = buffer.size();
  ssize_t n = 0;
  buffer.resize_and_overwrite(old + kReadChunk, [&](char* data, std::size_t) {
    do {
      n = ::recv(socket.Get(), data + old, kReadChunk, 0);
    } while (n < 0 && errno == EINTR);
    return old + static_cast<std::size_t>(n > 0 ? n : 0);
  });
  if (n > 0) return true;
  errorNumber = n < 0 ? errno : 0;
  if (n == 0 || errorNumber == ECONNRESET) {
    error = "read unix " + path + ": the daemon closed the connection without answering";
  } else {
    error = "read unix " + path + ": " + readErrorText(errorNumber, *waiting);
  }
  return false;
}

DaemonExchange DaemonConnection::Exchange(const DaemonHttpRequest& request, DaemonHttpResponse& response,
                                          std::string& error) {
  waiting = &request;
  timeval bound{};
  bound.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(request.answerWithin).count();
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  // Head and body go out together, the body without a copy.
  std::string head = DaemonRequestHead(request);
  iovec pieces[2] = {{head.data(), head.size()}, {const_cast<char*>(request.body.data()), request.body.size()}};
  std::size_t count = request.body.empty() ? 1 : 2;
  iovec* next = pieces;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = count;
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

  auto fail = [&](DaemonExchange outcome) {
    Close();
    return outcome;
  };
  std::string buffer;
  std::size_t headEnd;
  int errorNumber = 0;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeadSize) {
      error = "read unix " + path + ": the daemon's answer has an over-long header";
      return fail(DaemonExchange::Failed);
    }
    if (!readMore(buffer, error, errorNumber)) {
      // Reset with nothing answered: the daemon closed with the request
      // still unread, so it never ran it.
      if (!buffer.empty()) return fail(DaemonExchange::Failed);
      if (errorNumber == ECONNRESET) return fail(DaemonExchange::NotDelivered);
      return fail(errorNumber == 0 ? DaemonExchange::Dropped : DaemonExchange::Failed);
    }
  }
  AnswerHead answer;
  if (!parseHead(std::string_view(buffer).substr(0, headEnd), answer)) {
    error = "read unix " + path + ": the daemon's answer is not HTTP";
    return fail(DaemonExchange::Failed);
  }
  std::size_t bodyStart = headEnd + 4;
  std::string body;
  if (answer.chunked) {
    // Chunks: a hexadecimal size line, the data and a line break, up to a
    // chunk of size zero and the closing blank line.
    std::size_t pos = bodyStart;
    for (;;) {
      std::size_t lineEnd;
      while ((lineEnd = buffer.find("\r\n", pos)) == std::string::npos) {
        if (!readMore(buffer, error, errorNumber)) return fail(DaemonExchange::Failed);
      }
      std::string_view sizeText = std::string_view(buffer).substr(pos, lineEnd - pos);
      sizeText = sizeText.substr(0, sizeText.find(';'));
      std::size_t size = 0;
      if (!parseSize(sizeText, size, 16)) {
        error = "read unix " + path + ": the daemon's answer has a bad chunk";
        return fail(DaemonExchange::Failed);
      }
      std::size_t dataEnd = lineEnd + 2 + size;
      if (size == 0) {
        while (buffer.find("\r\n\r\n", lineEnd) == std::string::npos) {
          if (!readMore(buffer, error, errorNumber)) return fail(DaemonExchange::Failed);
        }
        break;
      }
      while (buffer.size() < dataEnd + 2) {
        if (!readMore(buffer, error, errorNumber)) return fail(DaemonExchange::Failed);
      }
      body.append(buffer, lineEnd + 2, size);
      pos = dataEnd + 2;
    }
    answer.keepAlive = false;  // what follows the last chunk is not looked at
  } else if (answer.hasLength) {
    // The body is read straight into its own string, without a copy.
    std::size_t have = std::min(buffer.size() - bodyStart, answer.length);
    // The length is the declared one, not the callback's: libstdc++ 12
    // passes a size rounded up to the string's new capacity.
    const std::size_t size = answer.length;
    body.resize_and_overwrite(size, [&](char* data, std::size_t) {
      std::memcpy(data, buffer.data() + bodyStart, have);
      std::size_t got = have;
      while (got < size) {
        ssize_t n = ::recv(socket.Get(), data + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          errorNumber = n < 0 ? errno : 0;
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      return got;
    });
    if (body.size() < answer.length) {
      error = "read unix " + path + ": " +
              (errorNumber == 0 || errorNumber == ECONNRESET ? "the daemon closed the connection without answering"
                                                             : readErrorText(errorNumber, request));
      return fail(DaemonExchange::Failed);
    }
    if (buffer.size() - bodyStart > answer.length) answer.keepAlive = false;  // unasked-for bytes
  } else {
    // No length: the body runs to the end of the connection.
    body.assign(buffer, bodyStart);
    buffer.clear();
    std::string rest;
    while (readMore(rest, error, errorNumber)) {
    }
    if (errorNumber != 0) return fail(DaemonExchange::Failed);
    body += rest;
    answer.keepAlive = false;
  }
  response.status = answer.status;
  response.body = std::move(body);
  response.keepAlive = answer.keepAlive;
  if (!answer.keepAlive) Close();
  error.clear();
  return DaemonExchange::Answered;
}

}  // namespace qx
