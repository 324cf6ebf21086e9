// What the provider itself said about an answer, read from its first and
// last few KiB only: the token usage it reported and the model it named.
// Both API families (usage.prompt_tokens/completion_tokens and
// usage.input_tokens/output_tokens), as one JSON body or as server-sent
// events. Nothing is guessed: a figure the window does not show is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::ledger {

struct AnswerFacts {
  std::optional<std::int64_t> promptTokens;
  std::optional<std::int64_t> completionTokens;
  std::string model;  // empty when the answer names none
};

// `head` is the answer's first bytes, `tail` its last; `gap` says bytes were
// skipped between them (when false, tail follows head directly and the two
// are the whole answer). `events` when the answer is server-sent events.
// Later reports win field by field, so a stream's running totals end at the
// last one. Pure; any thread.
AnswerFacts readAnswer(std::string_view head, std::string_view tail, bool gap, bool events);

// The provider refused the key for quota or rate: status 429, or another
// 4xx whose error names the quota (the GLM API's code 1113, an exhausted
// balance; "insufficient_quota" elsewhere). `head` is the answer's start.
bool quotaRefusal(int status, std::string_view head);

// The request body's top-level "model" when the body is a JSON object with
// a string there; empty otherwise. Pure; any thread.
std::string requestModel(std::string_view body);

}  // namespace orvane::ledger
