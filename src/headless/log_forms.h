// The lines `orvane-relay log` prints, one request or one day's model at a
// time, so the command can write each as the ledger yields it. Pure: tested
// by tables of records, in both languages.
//
// The table fits 80 columns (--wide gives every detail); JSON and CSV are
// for programs and spreadsheets and read the same in every language. What a
// buyer chose (the model name, the path) passes safe_text.h's filters in
// each form. A request without a usage report shows as "—" (JSON null, an
// empty CSV cell), never as 0.
#pragma once

#include <cstdint>
#include <string>

#include "headless/cli_language.h"
#include "ledger/record.h"
#include "ledger/store.h"

namespace orvane::headless {

enum class LogForm { Table, Wide, Json, Csv };

// The requests: a header line (empty for JSON) and one line per request.
std::string recordHeader(LogForm form, Lang lang);
std::string recordLine(const ledger::Record& r, LogForm form, Lang lang);

// --summary: a header line and one line per day and model. In the table the
// day stands only on its first line (`firstOfDay`), and dayTotalLine closes
// a day that had more than one model.
std::string summaryHeader(LogForm form, Lang lang);
std::string summaryLine(const ledger::DayModelTotals& row, bool firstOfDay, LogForm form, Lang lang);
std::string dayTotalLine(const ledger::Totals& totals, Lang lang);

// The table's opening: what the span (its name, "Today (...):") adds up to,
// then its models, the most tokens first, the others in one line.
std::string totalsLine(const std::string& span, const ledger::Totals& t, Lang lang);
std::string modelLines(const ledger::TopModels& models, Lang lang);

}  // namespace orvane::headless
