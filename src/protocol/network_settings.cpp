/*
 * Captures the environment variables that shape a connection into a name-ordered map, then serves
 * that map as a JSON header text, a lookup function, the trust-store paths and a printable line.
 * FromEnvironment fills the map on the sending side, and Text encodes it as one header value.
 * FromText rebuilds the map on the receiving side, where Lookup, CertFile, CertDir and Shown read
 * it. Text and FromText agree that an empty text means no variables.
 */
#include "protocol/network_settings.h"

#include <cstdlib>

#include <boost/json.hpp>

#include "util/json.h"

namespace qx::protocol {

namespace {

namespace json = boost::json;

// Every variable that changes how a connection is made.
constexpr const char* kVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",    "all_proxy",
                                      "ALL_PROXY",   "no_proxy",    "NO_PROXY",   "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Gives an empty string both for a missing name and for a variable set to empty, so callers cannot
// tell the two apart.
std::string valueOf(const NetworkSettings& settings, std::string_view name) {
  auto found = settings.variables.find(name);
  return found == settings.variables.end() ? std::string() : found->second;
}

// A proxy URL without the password of its credentials.
std::string withoutPassword(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto at = url.find('@', start);
  if (at == std::string_view::npos) return std::string(url);
  auto colon = url.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon)) + ":***" + std::string(url.substr(at));
}

}  // namespace

NetworkSettings NetworkSettings::FromEnvironment() {
  NetworkSettings settings;
  // Only the listed names are read. A set-but-empty variable is kept too, because getenv returns a
  // non-null empty string for it.
  for (const char* name : kVariables) {
    if (const char* value = std::getenv(name)) settings.variables.emplace(name, value);
  }
  return settings;
}

std::string NetworkSettings::Text() const {
  // No variables give an empty text rather than "{}", and FromText reads the empty text back as no
  // variables.
  if (variables.empty()) return {};
  json::object object;
  for (const auto& [name, value] : variables) object[name] = value;
  auto text = EncodeJson(object);
  // A failed encoding also yields the empty text, so the receiver then sees no settings.
  return text ? *text : std::string();
}

Result<NetworkSettings> NetworkSettings::FromText(std::string_view text) {
  NetworkSettings settings;
  if (text.empty()) return settings;
  // Non-empty text must be one JSON object; the parser's message is led by the prefix.
  auto parsed = TRY(WithContext("the network settings are not a JSON object: ", ParseJsonObject(text)));
  for (const auto& member : parsed) {
    // One non-string value fails the whole text instead of being skipped, and the message names
    // that member.
    if (!member.value().is_string()) return Fail("the network setting " + std::string(member.key()) + " is not a text");
    settings.variables.emplace(std::string(member.key()), std::string(member.value().get_string()));
  }
  return settings;
}

std::function<std::optional<std::string>(const char* name)> NetworkSettings::Lookup() const {
  // The lambda captures a copy of the map, so the function stays usable after this object changes
  // or is gone.
  return [variables = variables](const char* name) -> std::optional<std::string> {
    auto found = variables.find(std::string_view(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

std::string NetworkSettings::CertFile() const { return valueOf(*this, "SSL_CERT_FILE"); }

std::string NetworkSettings::CertDir() const { return valueOf(*this, "SSL_CERT_DIR"); }

std::string NetworkSettings::Shown() const {
  std::string shown;
  for (const auto& [name, value] : variables) {
    if (!shown.empty()) shown += ' ';
    // Every variable but the trust store's and the exemption list is a proxy URL.
    bool isProxyUrl = !name.starts_with("SSL_") && name != "no_proxy" && name != "NO_PROXY";
    shown += name + "=" + (isProxyUrl ? withoutPassword(value) : value);
  }
  // Entries come out in the map's sorted name order, separated by single spaces; with nothing set
  // the text is "none".
  return shown.empty() ? "none" : shown;
}

}  // namespace qx::protocol
