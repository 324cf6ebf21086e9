/*
 * Forwards each desktop request to one free function in this namespace, keeping no state and
 * handing any result back unchanged.
 */
#include "shell/desktop_services.h"

#include "shell/browser_url.h"
#include "shell/clipboard.h"
#include "shell/login_item.h"

namespace orvane::shell {

void DesktopServices::openUrl(const std::string& url) { openInBrowserLater(url); }

std::string DesktopServices::readClipboard() { return ReadClipboard(); }

Result<void> DesktopServices::registerLoginItem() { return RegisterAutostart(); }

}  // namespace orvane::shell
