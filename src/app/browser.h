// Opens a link in the desktop's default browser when the window shell has
// not provided its own opener.
#pragma once

#include <string>

namespace orvane::app {

// Only http and https links are opened; others are dropped. Does not wait.
void openInBrowser(const std::string& url);

// True for a link whose scheme is http or https (any letter case).
bool isWebUrl(const std::string& url);

}  // namespace orvane::app
