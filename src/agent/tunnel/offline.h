// Why a connection to the platform ended, as a value: the step it ended in
// and the raw facts (the kind of system failure and its own text, an HTTP
// status, a close code). The detail the page shows is made beside it, in the
// page's words; a face in another language words this instead.
#pragma once

#include <string>
#include <utility>

#include <boost/system/error_code.hpp>

namespace orvane::tunnel {

enum class EndStep {
  None,          // online, or nothing happened yet
  Dial,          // reaching the platform (name, connection)
  Tls,           // the TLS handshake
  Handshake,     // the WebSocket upgrade: `httpStatus` when the platform answered it
  Hello,         // sending "hello"
  Welcome,       // waiting for "welcome"
  NotWelcome,    // the platform's first frame was another kind: `text`
  ClosedByPlatform,  // a close frame: `closeCode`, `text` its reason
  Lost,          // an open tunnel broke
  Silent,        // an open tunnel went silent (keep-alive)
  Stopped,       // the relay was stopped
  TokenInvalid,  // the platform rejected the agent token
  Closed,        // ended without a reason
  NotStarted,    // no relay has run yet (not set up)
};

// The kind of system failure beneath a step.
enum class Cause { None, Refused, TimedOut, NoHost, Reset, Eof, Unreachable, Other };

struct Offline {
  EndStep step = EndStep::None;
  Cause cause = Cause::None;
  std::string causeText;  // the system's own text for the cause (English)
  int httpStatus = 0;
  int closeCode = 0;
  std::string text;
  bool operator==(const Offline&) const = default;
};

Cause causeOf(const boost::system::error_code& ec);
// The step, with the cause of `ec` when it failed.
Offline offlineAt(EndStep step, const boost::system::error_code& ec = {});
// The step, failed for a reason no system error names: `text` says it.
inline Offline failedAt(EndStep step, std::string text) {
  Offline o;
  o.step = step;
  o.cause = Cause::Other;
  o.causeText = std::move(text);
  return o;
}

}  // namespace orvane::tunnel
