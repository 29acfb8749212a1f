/*
 * Works on the text of addresses alone: splits a listen address into host and port, and decides
 * whether a host is loopback or a name the station answers to. Nothing is resolved and no state is
 * kept, so the answers depend only on the arguments.
 */
#include <algorithm>
#include <cctype>

#include "page/PageServer.h"

namespace kestrava::page {
namespace {

// Five digits at most keep std::stoi within int: "99999" passes here and fails the range test
// later, while "100000" never reaches the conversion.
bool AllDigits(const std::string& text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

// Writes `out` only on success; after false the caller's value is as it was.
bool ParseListenAddress(const std::string& text, ListenAddress* out) {
  ListenAddress address;
  std::string port = text;
  if (text.starts_with("[")) {  // [IPv6]:PORT
    const std::size_t close = text.find("]:");
    if (close == std::string::npos) return false;
    // For "[::1]:8080" the "]:" is at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    address.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    address.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An IPv6 address without brackets: where would its port be?
    if (address.host.find(':') != std::string::npos) return false;
  }
  if (address.host.empty() || !AllDigits(port)) return false;
  address.port = std::stoi(port);
  if (address.port > 65535) return false;
  *out = address;
  return true;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  std::string v4 = host;
  if (v4.starts_with("::ffff:")) v4 = v4.substr(7);
  return v4.starts_with("127.");
}

bool HostAnswered(const std::string& host, const std::vector<std::string>& names) {
  if (host.empty()) return true;
  std::string name;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    return close != std::string::npos;  // an IPv6 address
  }
  name = host.substr(0, host.find(':'));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!name.empty() && name.back() == '.') name.pop_back();  // the root's dot
  // Digits and dots are an IPv4 address however written: no DNS name an
  // attacker could hold is made of them alone.
  if (!name.empty() && name.find_first_not_of("0123456789.") == std::string::npos) return true;
  if (name == "localhost") return true;
  // Each name is taken by value, so lowering it leaves `names` untouched. The empty test keeps an
  // empty entry from matching a Host such as ":8080".
  return std::any_of(names.begin(), names.end(), [&name](std::string allowed) {
    std::transform(allowed.begin(), allowed.end(), allowed.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return !allowed.empty() && allowed == name;
  });
}

}  // namespace kestrava::page
