// Secret properties and their redaction (see secrets.h).
#include "internal/producer/kafka/secrets.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kestrel::kafka {
namespace {

// Secrets under a name without the usual ending: a private key given
// inline, and the OAUTHBEARER settings (they may hold a client secret).
constexpr std::array<std::string_view, 2> kOtherSecrets = {"ssl.key.pem", "sasl.oauthbearer.config"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool IsSecretProperty(std::string_view name) {
  const std::string n = lower(name);
  if (n.ends_with("password") || n.ends_with("secret")) return true;
  return std::find(kOtherSecrets.begin(), kOtherSecrets.end(), n) != kOtherSecrets.end();
}

Redactor::Redactor(const Properties& props) {
  for (const auto& [name, value] : props) {
    if (value.empty() || !IsSecretProperty(name)) continue;
    secrets_.push_back(value);
    // A value of several tokens (sasl.oauthbearer.config's "key=value ..."):
    // a message may quote it from one of its tokens on, e.g. from the one a
    // parser stopped at, so each such rest is a secret too.
    for (size_t at = value.find_first_of(" \t"); at != std::string::npos; at = value.find_first_of(" \t", at)) {
      at = value.find_first_not_of(" \t", at);
      if (at == std::string::npos) break;
      secrets_.push_back(value.substr(at));
    }
  }
  std::sort(secrets_.begin(), secrets_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
}

std::string Redactor::operator()(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) {
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kRedacted.size())) {
      out.replace(at, secret.size(), kRedacted);
    }
  }
  return out;
}

}  // namespace kestrel::kafka
