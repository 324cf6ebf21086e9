#include "ledger/metrics_lines.h"

namespace orvane::ledger {

void appendMetrics(std::string& out, const Counters& c) {
  out +=
      "# HELP orvane_relay_tokens_total Tokens of relayed requests as the provider reported them, by direction.\n"
      "# TYPE orvane_relay_tokens_total counter\n";
  out += "orvane_relay_tokens_total{direction=\"prompt\"} " + std::to_string(c.promptTokens.load()) + "\n";
  out += "orvane_relay_tokens_total{direction=\"completion\"} " + std::to_string(c.completionTokens.load()) + "\n";
  out +=
      "# HELP orvane_relay_ledger_records_dropped_total Request records not written because the ledger fell behind.\n"
      "# TYPE orvane_relay_ledger_records_dropped_total counter\n";
  out += "orvane_relay_ledger_records_dropped_total " + std::to_string(c.dropped.load()) + "\n";
}

}  // namespace orvane::ledger
