// Secrets of the client properties: which properties hold one, their
// redaction in any text, and librdkafka's log lines on their way into the
// service's log.
#include "internal/producer/kafka/secrets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/producer/kafka/clientlog.h"
#include "kit/sys/fd.h"

namespace kestrel::kafka {
namespace {

// The word has to end the name for these examples to hold: "password.file" and "secret.ttl.ms"
// contain one but are not secret, while "my.plugin.secret", a property of no known client, is.
// "SASL.Password" pins that case does not matter.
TEST(Secrets, PropertiesThatHoldOne) {
  for (const char* name :
       {"sasl.password", "ssl.key.password", "ssl.keystore.password", "sasl.oauthbearer.client.secret", "SASL.Password",
        "my.plugin.secret", "ssl.key.pem", "sasl.oauthbearer.config"}) {
    EXPECT_TRUE(IsSecretProperty(name)) << name;
  }
  for (const char* name : {"sasl.username", "ssl.key.location", "sasl.mechanisms", "password.file", "secret.ttl.ms",
                           "security.protocol"}) {
    EXPECT_FALSE(IsSecretProperty(name)) << name;
  }
}

TEST(Secrets, EveryOccurrenceOfASecretValueIsReplaced) {
  // The redactor takes the whole property list and picks the secrets by name, so "relay" and "5"
  // stay readable. The empty secret must add no pattern, since an empty string matches at every
  // position.
  const Redactor redact({{"sasl.username", "relay"},
                         {"sasl.password", "pw"},
                         {"ssl.key.password", "pw-longer"},
                         {"empty.secret", ""},
                         {"linger.ms", "5"}});
  // Were "pw" replaced before "pw-longer", the second case would give "***-longer" and show the
  // tail of the longer secret. Adjacent hits are replaced one by one: "pwpw" becomes two masks,
  // six asterisks.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Unsupported SASL mechanism: pw", "Unsupported SASL mechanism: ***"},
      {"pw-longer and pw, pwpw", "*** and ***, ******"},  // the longer secret goes whole
      {"user relay, linger 5", "user relay, linger 5"},   // not secrets
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
  EXPECT_TRUE(Redactor(Properties{{"linger.ms", "5"}}).empty());
}

// A message may quote a value of several tokens from the token its parser
// stopped at: that rest goes too, whichever token it starts at.
TEST(Secrets, AMultiTokenSecretQuotedFromAnyTokenOnIsReplaced) {
  // The two spaces after "svc" matter: a quoted rest keeps the value's own spacing, so it has to
  // match byte for byte. The whole value must win over its shorter rests, or the first case would
  // still show "principal=svc".
  const Redactor redact(Properties{{"sasl.oauthbearer.config", "principal=svc  typo=1 extension_apikey=S3cr3t"}});
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"bad config: principal=svc  typo=1 extension_apikey=S3cr3t", "bad config: ***"},
      {"Unrecognized sasl.oauthbearer.config beginning at: typo=1 extension_apikey=S3cr3t",
       "Unrecognized sasl.oauthbearer.config beginning at: ***"},
      {"bad extension: extension_apikey=S3cr3t", "bad extension: ***"},
      {"principal svc", "principal svc"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

class ClientLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time off each other's file.
    path_ = ::testing::TempDir() + "kafka-clientlog-" + std::to_string(getpid()) + ".log";
    fd_ = sys::Fd(::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600));
    ASSERT_TRUE(fd_.valid());
  }
  void TearDown() override {
    (void)fd_.Close();
    std::remove(path_.c_str());
  }
  // Opens the path anew because fd_ is write-only; fd_ is still open here, so a line must have
  // reached the file when Write returns.
  std::string written() {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string path_;
  sys::Fd fd_;
};

TEST_F(ClientLogTest, LinesAreRedactedAndFilteredByTheServiceLevel) {
  const ClientLog log(logger::Logger::ToFd(fd_.get(), logger::Level::kInfo),
                      Redactor(Properties{{"sasl.password", "hunter2"}}));
  // The first argument is a syslog severity, as librdkafka passes it: 3 comes out as error, 4 as
  // warn, 6 as info.
  log.Write(3, "FAIL", "broker down; password hunter2");
  log.Write(4, "CONFWARN", "a warning");
  log.Write(6, "INFO", "a notice");
  log.Write(7, "CONF", "sasl.password = hunter2");  // debug: below info
  const std::string text = written();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("system=librdkafka level=error facility=FAIL msg=\"broker down; password ***\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("level=warn facility=CONFWARN"), std::string::npos) << text;
  EXPECT_NE(text.find("level=info facility=INFO"), std::string::npos) << text;
  // The space after CONF is needed: without it the search would hit "facility=CONFWARN", which
  // must be there.
  EXPECT_EQ(text.find("facility=CONF "), std::string::npos) << text;
}

}  // namespace
}  // namespace kestrel::kafka
