// Opening links in the desktop's browser. Links can come from the network (the
// console link), so only web addresses are handed over: another scheme could
// start a local program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::shell {

// The address to open when `url` is an absolute http or https URL with a
// host; nullopt otherwise.
std::optional<std::string> browserUrl(std::string_view url);

// Opens `url` in the default browser when browserUrl() accepts it. Returns
// false when it was refused or could not be opened. Main thread.
bool openInBrowser(std::string_view url);

// The same, from any thread: the launch happens later on the main thread.
void openInBrowserLater(std::string url);

}  // namespace orvane::shell
