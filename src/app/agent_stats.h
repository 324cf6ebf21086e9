// The platform's statistics for the account, as read from its reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvane::app {

struct AgentStats {
  struct PeriodStats {  // "today" and "week"
    std::uint64_t Requests = 0, PromptTokens = 0, CompletionTokens = 0;
    std::optional<double> CostCny;
    std::uint64_t Errors = 0;
  };
  struct YesterdayStats {
    std::uint64_t Requests = 0, PromptTokens = 0, CompletionTokens = 0;
    std::optional<double> CostCny;
  };
  struct TotalStats {
    std::uint64_t Requests = 0, PromptTokens = 0, CompletionTokens = 0;
  };
  struct DayStats {
    std::string Day;
    std::uint64_t Requests = 0, Tokens = 0;
  };
  struct KeyCounts {
    std::int64_t Active = 0, Total = 0, UsedToday = 0;
  };
  struct CodeCounts {
    std::int64_t Active = 0, Sold = 0;
  };
  struct ModelUse {
    std::string Model;
    std::uint64_t Requests = 0, Tokens = 0;
  };
  struct KeyUse {
    std::string Tail, Label;
    std::uint64_t Requests = 0, Tokens = 0;
  };

  PeriodStats Today;
  YesterdayStats Yesterday;
  PeriodStats Week;
  TotalStats Total;
  std::optional<std::vector<DayStats>> ByDay;  // no value: null
  KeyCounts Keys;
  CodeCounts Codes;
  std::optional<std::vector<ModelUse>> ModelsTop;
  std::optional<std::vector<KeyUse>> TopKeys;
  std::int64_t KeysActive = 0;
  std::int64_t CodesActive = 0;
  std::optional<std::vector<std::string>> Models;
};

// Decodes the first JSON value of `body`. Unknown members are ignored; a value
// that does not fit its field (a negative or fractional count, text for a
// number...) fails with the reader's message.
Result<AgentStats> decodeAgentStats(std::string_view body);

}  // namespace orvane::app
