// Tells the service manager that started the relay (systemd, Type=notify)
// when it is ready and what state it is in: one datagram of "NAME=value"
// lines to the socket $NOTIFY_SOCKET names, a path or, after '@', an
// abstract name. Without that variable nothing is sent.
//
// Sending never waits: a manager that does not read its socket loses a
// status, never stalls the relay.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace orvane::headless {

// Sends `assignments` ("READY=1\nSTATUS=…") as one datagram to `address`.
// Fails when the address is neither absolute nor abstract, or the datagram
// cannot be sent. Any thread.
Result<void> notifyServiceAt(std::string_view address, std::string_view assignments);

// The same to $NOTIFY_SOCKET; nothing when it is unset, and a failure only
// goes to stderr (the relay runs on without its manager's view). Any thread.
void notifyService(std::string_view assignments);

// The "STATUS=…" assignment for a line the relay says (relay_voice.h), on
// one line.
std::string serviceStatus(std::string_view line);

}  // namespace orvane::headless
