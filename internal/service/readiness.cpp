// The readiness verdict and the two probe routes.
#include "internal/service/readiness.h"

#include "kit/json/text.h"

namespace kestrel::service {
namespace {

constexpr const char* kJSON = "application/json; charset=utf-8";

// Both arguments go in unescaped: `reason` must be plain text, and `kafka` an already quoted JSON
// string.
Readiness::Verdict unready(const char* reason, const std::string& kafka) {
  return {503, std::string("{\"ready\":false,\"reason\":\"") + reason + "\",\"kafka\":" + kafka + "}"};
}

// What the producer last learned of Kafka, as a JSON string; before the
// components are attached, "reachable".
std::string kafkaState(const KafkaView* view) {
  const KafkaStanding standing = view != nullptr ? (*view)() : KafkaStanding{};
  std::string out;
  // Unreachable wins when a refusal is known too.
  if (!standing.reachable) {
    json::AppendJSONString(&out, "unreachable");
  } else if (!standing.refusing.empty()) {
    json::AppendJSONString(&out, "refusing: " + std::string(standing.refusing));
  } else {
    json::AppendJSONString(&out, "reachable");
  }
  return out;
}

}  // namespace

void Readiness::Attach(const Sources& sources) {
  // Filled before the release store, which pairs with the acquire load in Check: a probe that sees
  // the pointer sees complete Sources. A second call would free the Sources that a running probe
  // may still read.
  owned_ = std::make_unique<const Sources>(sources);
  sources_.store(owned_.get(), std::memory_order_release);
}

Readiness::Verdict Readiness::Check(std::chrono::steady_clock::time_point now) const {
  const Sources* s = sources_.load(std::memory_order_acquire);
  const std::string kafka = kafkaState(s == nullptr ? nullptr : &s->kafka);
  // Tested before the null check, so a stop during startup reports "stopping", not "starting".
  if (stopping_.load(std::memory_order_relaxed)) return unready("stopping", kafka);
  if (s == nullptr) return unready("starting", kafka);
  const auto failed = s->buffer.LastAppendFailure();
  // A default time_point means no failure; without that test, a clock still near its epoch would
  // make it look recent. A failure exactly 5 s old no longer counts.
  if (failed != std::chrono::steady_clock::time_point() && now - failed < kAppendFailureWindow) {
    return unready("append_failed", kafka);
  }
  // Within 10 % of the limit: the watchdog stops the service at the limit.
  if (s->itemsSoftLimit > 0 && s->buffer.Size() >= s->itemsSoftLimit - s->itemsSoftLimit / 10) {
    return unready("near_soft_limit", kafka);
  }
  return {200, std::string("{\"ready\":true,\"kafka\":") + kafka + "}"};
}

httpserver::Handler MakeHealthHandler() {
  return [](const httpserver::Request&, httpserver::Response& resp) {
    resp.contentType = kJSON;
    resp.body = "{\"status\":\"ok\"}";
  };
}

httpserver::Handler MakeReadyHandler(const Readiness& readiness) {
  // Captured by reference, so `readiness` must outlive the handler.
  return [&readiness](const httpserver::Request&, httpserver::Response& resp) {
    Readiness::Verdict verdict = readiness.Check(std::chrono::steady_clock::now());
    resp.status = verdict.status;
    resp.contentType = kJSON;
    resp.body = std::move(verdict.body);
  };
}

}  // namespace kestrel::service
