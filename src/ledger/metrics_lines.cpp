/*
 * Appends the ledger's counters to the caller's string as Prometheus text, leaving whatever it
 * already holds in front. Each counter is loaded separately while the relay may still be counting,
 * so the figures of one scrape are not a single consistent snapshot.
 */
#include "ledger/metrics_lines.h"

namespace orvane::ledger {

void appendMetrics(std::string& out, const Counters& c) {
  // Loaded once, so the test that decides whether the token series appears agrees with the
  // "present" figure printed before it, even if another report is counted in between.
  const std::uint64_t reported = c.usageReported.load(), unreported = c.usageUnreported.load();
  out +=
      "# HELP orvane_relay_usage_reports_total Relayed requests by whether the answer reported its token usage "
      "(absent: the tokens are unknown, and not in orvane_relay_tokens_total).\n"
      "# TYPE orvane_relay_usage_reports_total counter\n";
  out += "orvane_relay_usage_reports_total{report=\"present\"} " + std::to_string(reported) + "\n";
  out += "orvane_relay_usage_reports_total{report=\"absent\"} " + std::to_string(unreported) + "\n";
  // Until an answer reports its usage the tokens are unknown: the series is
  // absent rather than a 0 that reads as "nothing used".
  if (reported > 0) {
    out +=
        "# HELP orvane_relay_tokens_total Tokens of relayed requests as the provider reported them, by direction "
        "(requests without a report are counted in orvane_relay_usage_reports_total).\n"
        "# TYPE orvane_relay_tokens_total counter\n";
    out += "orvane_relay_tokens_total{direction=\"prompt\"} " + std::to_string(c.promptTokens.load()) + "\n";
    out += "orvane_relay_tokens_total{direction=\"completion\"} " + std::to_string(c.completionTokens.load()) + "\n";
  }
  // Printed even at 0: no drops is a known figure, unlike tokens nobody reported.
  out +=
      "# HELP orvane_relay_ledger_records_dropped_total Request records not written because the ledger fell behind.\n"
      "# TYPE orvane_relay_ledger_records_dropped_total counter\n";
  out += "orvane_relay_ledger_records_dropped_total " + std::to_string(c.dropped.load()) + "\n";
}

}  // namespace orvane::ledger
