#include "records/LineUrl.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace kestrava::records {
namespace {

constexpr const char* kMask = "***";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string PercentDecoded(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// Where the parts of a URL are, by the rules that hide the most: the
// user's part ends at the last '@' before the query, so that a password
// with an '@' (or a '/') in it is hidden whole, however libpq reads it.
struct Parts {
  std::size_t userStart = std::string::npos;  // after "://"
  std::size_t at = std::string::npos;         // the '@' that ends the user's part
  std::size_t colon = std::string::npos;      // the ':' before the password
  std::size_t query = std::string::npos;      // the '?'
};

Parts Split(const std::string& url) {
  Parts p;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return p;
  p.userStart = scheme + 3;
  p.query = url.find('?', p.userStart);
  const std::size_t end = p.query == std::string::npos ? url.size() : p.query;
  const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= p.userStart) {
    p.at = at;
    const std::size_t colon = url.find(':', p.userStart);
    if (colon != std::string::npos && colon < at) p.colon = colon;
  }
  return p;
}

// libpq's connection parameters whose values are no secret: names, places,
// modes, times and the paths of files (whose contents may be secret, but
// are not in the URL). Any other parameter's value counts as a secret: the
// password, the client key's passphrase (sslpassword), and any name libpq
// does not know, which may be a misspelt "password".
bool IsPlainParameter(const std::string& name) {
  static const char* const kPlain[] = {"host",
                                       "hostaddr",
                                       "port",
                                       "dbname",
                                       "user",
                                       "passfile",
                                       "channel_binding",
                                       "connect_timeout",
                                       "client_encoding",
                                       "options",
                                       "application_name",
                                       "fallback_application_name",
                                       "keepalives",
                                       "keepalives_idle",
                                       "keepalives_interval",
                                       "keepalives_count",
                                       "tcp_user_timeout",
                                       "replication",
                                       "gssencmode",
                                       "sslmode",
                                       "requiressl",
                                       "sslcompression",
                                       "sslcert",
                                       "sslkey",
                                       "sslrootcert",
                                       "sslcrl",
                                       "sslcrldir",
                                       "sslsni",
                                       "requirepeer",
                                       "ssl_min_protocol_version",
                                       "ssl_max_protocol_version",
                                       "krbsrvname",
                                       "gsslib",
                                       "service",
                                       "target_session_attrs",
                                       "load_balance_hosts"};
  return std::find(std::begin(kPlain), std::end(kPlain), name) != std::end(kPlain);
}

// Calls `each(start, length)` for the value of every parameter that may be
// a secret (IsPlainParameter).
template <typename Each>
void ForEachSecretParameter(const std::string& url, const Parts& p, Each each) {
  if (p.query == std::string::npos) return;
  std::size_t start = p.query + 1;
  while (start <= url.size()) {
    std::size_t end = url.find('&', start);
    if (end == std::string::npos) end = url.size();
    const std::size_t equals = url.find('=', start);
    if (equals != std::string::npos && equals < end &&
        !IsPlainParameter(Lower(PercentDecoded(url.substr(start, equals - start))))) {
      each(equals + 1, end - equals - 1);
    }
    start = end + 1;
  }
}

}  // namespace

bool IsLineUrl(const std::string& text) {
  const std::string lower = Lower(text.substr(0, 13));
  return lower.starts_with("postgresql://") || lower.starts_with("postgres://");
}

std::string MaskedUrl(const std::string& url) {
  const Parts p = Split(url);
  if (p.userStart == std::string::npos) return url;
  // Ranges to hide, from the back so that the earlier ones stay where they are.
  std::vector<std::pair<std::size_t, std::size_t>> hide;
  if (p.colon != std::string::npos) hide.emplace_back(p.colon + 1, p.at - p.colon - 1);
  ForEachSecretParameter(url, p, [&](std::size_t at, std::size_t n) { hide.emplace_back(at, n); });
  std::string masked = url;
  for (auto it = hide.rbegin(); it != hide.rend(); ++it) {
    masked.replace(it->first, it->second, kMask);
  }
  return masked;
}

bool HasPassword(const std::string& url) {
  return !UrlSecrets(url).empty();
}

std::vector<std::string> UrlSecrets(const std::string& url) {
  std::vector<std::string> secrets;
  auto add = [&secrets](const std::string& raw) {
    for (const std::string& s : {raw, PercentDecoded(raw)}) {
      if (!s.empty() && std::find(secrets.begin(), secrets.end(), s) == secrets.end()) {
        secrets.push_back(s);
      }
    }
  };
  const Parts p = Split(url);
  if (p.userStart == std::string::npos) return secrets;
  if (p.colon != std::string::npos) {
    add(url.substr(p.colon + 1, p.at - p.colon - 1));
    // libpq ends the user's part at the first '@' or '/': what it takes for
    // the password when that comes earlier.
    const std::size_t first = url.find_first_of("@/", p.colon + 1);
    if (first != std::string::npos && first < p.at)
      add(url.substr(p.colon + 1, first - p.colon - 1));
  }
  ForEachSecretParameter(url, p, [&](std::size_t at, std::size_t n) { add(url.substr(at, n)); });
  // The longest first, so that a secret inside another is not left half.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

std::string ScrubSecrets(std::string text, const std::string& url) {
  for (const std::string& secret : UrlSecrets(url)) {
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + std::char_traits<char>::length(kMask))) {
      text.replace(at, secret.size(), kMask);
    }
  }
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  // Runs of spaces left by the line breaks, and the space at the end.
  std::string tidy;
  for (const char c : text) {
    if (c == ' ' && (tidy.empty() || tidy.back() == ' ')) continue;
    tidy += c;
  }
  while (!tidy.empty() && tidy.back() == ' ') tidy.pop_back();
  return tidy;
}

}  // namespace kestrava::records
