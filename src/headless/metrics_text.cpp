/*
 * Turns the relay's counters into one text page, family by family: family() writes the two header
 * lines and sample() the value lines under them. Each counter is loaded by itself while the relay
 * keeps running, so two families on a page may be a moment apart.
 */
#include "headless/metrics_text.h"

#include <charconv>
#include <cmath>

namespace orvane::headless {
namespace {

// to_chars gives the shortest text that reads back as the same double and ignores the locale, so
// 0.5 is "0.5" and never "0,5". Infinities and NaN are spelled by hand in the form the format
// expects.
std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

// Error codes are short lower-case words of the tunnel protocol.
std::string codeLabel(const std::string& code) {
  // A code of 40 characters still passes, one of 41 becomes "other". With quotes, backslashes and
  // line feeds ruled out below, the label needs no escaping.
  if (code.empty() || code.size() > 40) return "other";
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return "other";
  }
  return code;
}

// Has to come before the samples of its family, and once per name.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string& out, const std::string& name, const std::string& value) { out += name + " " + value + "\n"; }

}  // namespace

std::string renderMetrics(const agent::Metrics& m, std::optional<bool> paused) {
  std::string out;
  family(out, "orvane_relay_online", "gauge", "1 while the tunnel is connected and welcomed, else 0.");
  sample(out, "orvane_relay_online", m.online.load() ? "1" : "0");
  // No value means the family is absent, which a scraper can tell from a relay that is not paused.
  if (paused) {
    family(out, "orvane_relay_paused", "gauge", "1 while the user has paused the relay, else 0.");
    sample(out, "orvane_relay_paused", *paused ? "1" : "0");
  }

  family(out, "orvane_relay_connect_attempts_total", "counter", "Tunnel connection attempts.");
  sample(out, "orvane_relay_connect_attempts_total", std::to_string(m.connectAttempts.load()));
  family(out, "orvane_relay_reconnects_total", "counter", "Tunnel connection attempts after the first.");
  sample(out, "orvane_relay_reconnects_total", std::to_string(m.reconnects.load()));

  family(out, "orvane_relay_requests_total", "counter",
         "Relayed requests by outcome: end, or err with the error code sent to the platform.");
  sample(out, "orvane_relay_requests_total{outcome=\"end\"}", std::to_string(m.requestsEnded.load()));
  std::map<std::string, std::uint64_t> errors;
  // Several codes can map to "other"; adding them up first keeps each label set to one line. Codes
  // "A" with 2 and "b-c" with 3 give a single "other" of 5.
  for (const auto& [code, n] : m.errors()) errors[codeLabel(code)] += n;
  for (const auto& [code, n] : errors)
    sample(out, "orvane_relay_requests_total{outcome=\"err\",code=\"" + code + "\"}", std::to_string(n));

  family(out, "orvane_relay_bytes_relayed_total", "counter", "Response body bytes relayed back to the platform.");
  sample(out, "orvane_relay_bytes_relayed_total", std::to_string(m.bytesRelayed.load()));
  family(out, "orvane_relay_requests_in_flight", "gauge", "Requests being relayed now.");
  sample(out, "orvane_relay_requests_in_flight", std::to_string(m.inFlight.load()));

  family(out, "orvane_relay_provider_head_seconds", "histogram",
         "Time from sending a request to the provider until its response head arrived.");
  auto h = m.headSeconds();
  // The counts are per bucket but the format wants running totals: counts 2, 3, 1 come out as 2,
  // 5, 6.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < agent::Metrics::kHeadBuckets.size(); ++i) {
    cumulative += h.counts[i];
    sample(out, "orvane_relay_provider_head_seconds_bucket{le=\"" + number(agent::Metrics::kHeadBuckets[i]) + "\"}",
           std::to_string(cumulative));
  }
  // The last entry holds what lies above the largest bound. This relies on counts being one longer
  // than kHeadBuckets; at equal length the last bucket would be added twice.
  cumulative += h.counts.back();
  sample(out, "orvane_relay_provider_head_seconds_bucket{le=\"+Inf\"}", std::to_string(cumulative));
  sample(out, "orvane_relay_provider_head_seconds_sum", number(h.sum));
  // The same total as the +Inf bucket, as the format requires.
  sample(out, "orvane_relay_provider_head_seconds_count", std::to_string(cumulative));

  family(out, "orvane_relay_model_report_failures_total", "counter", "Model reports that could not be sent.");
  sample(out, "orvane_relay_model_report_failures_total", std::to_string(m.modelReportFailures.load()));
  return out;
}

}  // namespace orvane::headless
