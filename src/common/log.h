// Log lines on standard error, each preceded by the local date and time
// ("YYYY/MM/DD HH:MM:SS ").
#pragma once

#include <string_view>

namespace orvane::log {

// Writes one line: timestamp, `message`, line feed. Safe from any thread.
void line(std::string_view message);

// One line of the relay agent: "[agent] " before `message`. Any thread.
void agent(std::string_view message);

}  // namespace orvane::log
