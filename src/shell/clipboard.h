// Reads the desktop clipboard's text for the page, which cannot paste itself.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvane::shell {

// The clipboard's text with every trailing CR and LF removed (nothing else
// trimmed); the empty text on any failure.
std::string ReadClipboard();

// Runs `argv` (no shell), captures its standard output and applies the same
// result rules; a tool still running after `limit` is killed and gives "".
std::string readClipboardWith(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Removes every trailing carriage return and line feed.
std::string trimLineEnds(std::string text);

}  // namespace orvane::shell
