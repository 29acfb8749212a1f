// The address of a line's PostgreSQL database, as a user writes it:
//   postgresql://[user[:password]@][host][:port][/dbname][?param=value&...]
// (postgres:// too). The password in it is a secret: what the programs show
// of a URL is MaskedUrl's, and any text from elsewhere that may hold a part
// of the URL (libpq's messages) goes through ScrubSecrets first.
#pragma once

#include <string>
#include <vector>

namespace kestrava::records {

// Whether `text` names a PostgreSQL database rather than a records file.
bool IsLineUrl(const std::string& text);

// `url` with the password written before the host, and the value of every
// query parameter that may be a secret ("password", "sslpassword", and any
// name libpq does not know: perhaps a misspelt one), replaced by "***";
// everything else as written.
std::string MaskedUrl(const std::string& url);

// Whether `url` holds a password, or any other secret, at all.
bool HasPassword(const std::string& url);

// The secrets in `url` (MaskedUrl's), as written and percent-decoded: the
// texts that must never be shown.
std::vector<std::string> UrlSecrets(const std::string& url);

// `text` with every one of `url`'s secrets replaced by "***", and its line
// breaks and tabs made spaces (libpq's messages run over several lines).
std::string ScrubSecrets(std::string text, const std::string& url);

}  // namespace kestrava::records
