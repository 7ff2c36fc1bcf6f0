// Secrets among the operators' raw client properties (Options::client): which
// properties hold one, and the one redaction that every text leaving the
// service passes through when it may quote a property's value (librdkafka's
// errors and log lines, -check-config's findings).
//
// A property holds a secret when its name ends in "password" or "secret"
// (sasl.password, ssl.key.password, ssl.keystore.password,
// sasl.oauthbearer.client.secret, ...), or when it is one of the few others
// that carry key material or credentials under another name (ssl.key.pem,
// sasl.oauthbearer.config). Redaction works on the values, not on the
// shape of a message: wherever a secret's text occurs it becomes "***",
// so that no wording of librdkafka's can carry one out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/producer/kafka/options.h"

namespace kestrel::kafka {

// The text that stands where a secret was.
inline constexpr std::string_view kRedacted = "***";

// Whether the property `name` (as configured; letter case does not matter)
// holds a secret.
bool IsSecretProperty(std::string_view name);

// Replaces the values of the secret properties of a property list.
class Redactor {
 public:
  Redactor() = default;
  explicit Redactor(const Properties& props);

  // `text` with every occurrence of a secret value replaced by "***"
  // (longer secrets first, so that one holding another goes whole). A value
  // of several tokens also goes when quoted from any of its tokens on.
  std::string operator()(std::string_view text) const;

  bool empty() const { return secrets_.empty(); }

 private:
  std::vector<std::string> secrets_;  // non-empty, longest first
};

}  // namespace kestrel::kafka
