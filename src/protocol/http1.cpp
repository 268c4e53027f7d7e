#include "protocol/http1.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "util/strings.h"

namespace qx::protocol {

namespace {

// Receives take up to this much at a time.
constexpr std::size_t kReadChunk = 64 * 1024;

// The text without leading and trailing blanks and tabs.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Parses a whole number: decimal, or hexadecimal for chunk sizes.
bool parseSize(std::string_view text, std::size_t& value, int base = 10) {
  text = trimBlanks(text);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// Reads "HTTP/1.x": its minor number, and whether that version keeps
// connections open.
bool readVersion(std::string_view text, HttpHead& head) {
  if (text.size() != 8 || !text.starts_with("HTTP/1.")) return false;
  head.minorVersion = text[7] >= '0' && text[7] <= '9' ? static_cast<unsigned>(text[7] - '0') : 1;
  head.keepAlive = text[7] != '0';
  return true;
}

bool readStartLine(std::string_view line, HttpHead& head) {
  if (line.starts_with("HTTP/")) {
    // HTTP/1.1 200 Reason
    if (line.size() < 12 || line[8] != ' ' || !readVersion(line.substr(0, 8), head)) return false;
    if (line.size() > 12 && line[12] != ' ') return false;
    std::size_t status = 0;
    if (!parseSize(line.substr(9, 3), status)) return false;
    head.status = static_cast<unsigned>(status);
    return true;
  }
  // METHOD target HTTP/1.1
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == 0 || last == first) return false;
  head.method = std::string(line.substr(0, first));
  head.target = std::string(line.substr(first + 1, last - first - 1));
  return !head.target.empty() && readVersion(line.substr(last + 1), head);
}

}  // namespace

std::string HeaderValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return {};
}

std::string HttpHead::Header(std::string_view name) const { return HeaderValue(headers, name); }

std::string HttpRequestHead(std::string_view method, std::string_view target, std::string_view host,
                            const HttpHeaders& headers, std::optional<std::size_t> bodyLength, bool keepAlive) {
  std::string head;
  head.reserve(128);
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append("\r\n");
  if (bodyLength) head.append("Content-Length: ").append(std::to_string(*bodyLength)).append("\r\n");
  if (!keepAlive) head.append("Connection: close\r\n");
  head.append("\r\n");
  return head;
}

std::string HttpAnswerText(unsigned status, std::string_view body, bool keepAlive) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!keepAlive) text += "Connection: close\r\n";
  text += "\r\n";
  text.append(body);
  return text;
}

Result<HttpHead> ParseHttpHead(std::string_view text) {
  HttpHead head;
  auto lineEnd = text.find("\r\n");
  if (!readStartLine(text.substr(0, lineEnd), head)) return Fail("the start line is not HTTP/1.x");
  while (lineEnd != std::string_view::npos) {
    auto start = lineEnd + 2;
    lineEnd = text.find("\r\n", start);
    std::string_view line = text.substr(start, lineEnd == std::string_view::npos ? text.npos : lineEnd - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail("a header line has no name");
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (EqualsIgnoringCase(name, "Content-Length")) {
      std::size_t length = 0;
      if (!parseSize(value, length)) return Fail("the Content-Length is not a number");
      head.length = length;
    } else if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      head.chunked = EqualsIgnoringCase(value, "chunked");
    } else if (EqualsIgnoringCase(name, "Connection")) {
      if (EqualsIgnoringCase(value, "close")) head.keepAlive = false;
      if (EqualsIgnoringCase(value, "keep-alive")) head.keepAlive = true;
    }
    head.headers.emplace_back(std::string(name), std::string(value));
  }
  return head;
}

std::optional<std::size_t> ParseChunkSize(std::string_view line) {
  std::size_t size = 0;
  if (!parseSize(line.substr(0, line.find(';')), size, 16)) return std::nullopt;
  return size;
}

std::optional<HttpReader::Outcome> HttpReader::receive() {
  const std::size_t old = buffer_.size();
  ssize_t n = 0;
  // The length is computed here, not taken from the callback's second
  // argument: libstdc++ 12 passes a size rounded up to the new capacity.
  buffer_.resize_and_overwrite(old + kReadChunk, [&](char* data, std::size_t) {
    do {
      n = ::recv(fd_, data + old, kReadChunk, 0);
    } while (n < 0 && errno == EINTR);
    return old + static_cast<std::size_t>(n > 0 ? n : 0);
  });
  if (n > 0) return std::nullopt;
  if (n < 0 && errno != ECONNRESET) return Outcome{End::Failed, errno, {}};
  return Outcome{End::Cut, n < 0 ? ECONNRESET : 0, {}};
}

HttpReader::Outcome HttpReader::ReadHead(HttpHead& head) {
  std::size_t headEnd;
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (buffer_.size() > maxHead_) return {End::HeadTooLong, 0, {}};
    if (auto ended = receive()) {
      if (buffer_.empty() && ended->end == End::Cut) ended->end = End::Closed;
      return *ended;
    }
  }
  auto parsed = ParseHttpHead(std::string_view(buffer_).substr(0, headEnd));
  if (!parsed) return {End::Malformed, 0, parsed.error().message};
  head = std::move(*parsed);
  buffer_.erase(0, headEnd + 4);
  return {};
}

HttpReader::Outcome HttpReader::Read(HttpHead& head, std::string& body) {
  body.clear();
  if (auto read = ReadHead(head); read.end != End::Message) return read;
  auto append = [&body](std::string_view piece) { body.append(piece); };
  // A body of unknown length is gathered from its pieces.
  if (head.chunked || !head.length) return ReadBody(head, append);
  // The body is read straight into its own string, without a copy.
  const std::size_t size = *head.length;
  const std::size_t have = std::min(buffer_.size(), size);
  Outcome outcome;
  body.resize_and_overwrite(size, [&](char* data, std::size_t) {
    std::memcpy(data, buffer_.data(), have);
    std::size_t got = have;
    while (got < size) {
      ssize_t n = ::recv(fd_, data + got, size - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      outcome = n < 0 && errno != ECONNRESET ? Outcome{End::Failed, errno, {}}
                                             : Outcome{End::Cut, n < 0 ? ECONNRESET : 0, {}};
      break;
    }
    return got;
  });
  buffer_.erase(0, have);
  return outcome;
}

HttpReader::Outcome HttpReader::ReadBody(HttpHead& head, const BodyPieces& pieces) {
  if (head.chunked) return readChunks(pieces);
  // A request without a length has no body; an answer's runs to the end.
  if (!head.length && head.status == 0) return {};
  if (!head.length) {
    // No length: the body runs to the end of the connection.
    for (;;) {
      auto ended = receive();
      if (!buffer_.empty()) {
        pieces(buffer_);
        buffer_.clear();
      }
      if (!ended) continue;
      if (ended->end != End::Cut || ended->errorNumber != 0) return *ended;
      head.keepAlive = false;
      return {};
    }
  }
  std::size_t left = *head.length;
  const std::size_t have = std::min(buffer_.size(), left);
  if (have > 0) {
    pieces(std::string_view(buffer_).substr(0, have));
    buffer_.erase(0, have);
    left -= have;
  }
  // The rest comes through a buffer of one receive's size, never past the
  // body's end: what follows belongs to the next message.
  std::string piece;
  while (left > 0) {
    ssize_t n = 0;
    piece.resize_and_overwrite(std::min(left, kReadChunk), [&](char* data, std::size_t) {
      do {
        n = ::recv(fd_, data, std::min(left, kReadChunk), 0);
      } while (n < 0 && errno == EINTR);
      return static_cast<std::size_t>(n > 0 ? n : 0);
    });
    if (n <= 0) {
      return n < 0 && errno != ECONNRESET ? Outcome{End::Failed, errno, {}}
                                          : Outcome{End::Cut, n < 0 ? ECONNRESET : 0, {}};
    }
    left -= static_cast<std::size_t>(n);
    pieces(piece);
  }
  return {};
}

HttpReader::Outcome HttpReader::readChunks(const BodyPieces& pieces) {
  // Each chunk: a hexadecimal size line, the data and a line break, up to a
  // chunk of size zero, trailers and the closing blank line. A chunk's data
  // is handed on as it arrives.
  for (;;) {
    std::size_t lineEnd;
    while ((lineEnd = buffer_.find("\r\n")) == std::string::npos) {
      if (auto ended = receive()) return *ended;
    }
    auto parsedSize = ParseChunkSize(std::string_view(buffer_).substr(0, lineEnd));
    if (!parsedSize) return {End::Malformed, 0, "a chunk's size is not a number"};
    std::size_t size = *parsedSize;
    if (size == 0) {
      // Without trailers, the size line's own line break begins the end.
      std::size_t end;
      while ((end = buffer_.find("\r\n\r\n", lineEnd)) == std::string::npos) {
        if (auto ended = receive()) return *ended;
      }
      buffer_.erase(0, end + 4);
      return {};
    }
    buffer_.erase(0, lineEnd + 2);
    for (;;) {
      const std::size_t have = std::min(buffer_.size(), size);
      if (have > 0) {
        pieces(std::string_view(buffer_).substr(0, have));
        buffer_.erase(0, have);
        size -= have;
      }
      if (size == 0) break;
      if (auto ended = receive()) return *ended;
    }
    while (buffer_.size() < 2) {
      if (auto ended = receive()) return *ended;
    }
    buffer_.erase(0, 2);
  }
}

}  // namespace qx::protocol
