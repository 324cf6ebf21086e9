/*
 * Sorts Boost error codes into the few Cause kinds; offlineAt pairs that kind and the system's
 * text with the step, leaving both empty for a clear code.
 */
#include "agent/tunnel/offline.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace orvane::tunnel {

Cause causeOf(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  if (!ec) return Cause::None;
  if (ec == error::connection_refused) return Cause::Refused;
  if (ec == error::timed_out) return Cause::TimedOut;
  if (ec == error::host_not_found || ec == error::host_not_found_try_again || ec == error::no_data)
    return Cause::NoHost;
  if (ec == error::connection_reset || ec == error::broken_pipe || ec == error::connection_aborted)
    return Cause::Reset;
  // A peer that drops the connection without a TLS close reports stream_truncated, so it counts as
  // end of stream too.
  if (ec == error::eof || ec == boost::asio::ssl::error::stream_truncated) return Cause::Eof;
  if (ec == error::network_unreachable || ec == error::host_unreachable || ec == error::network_down)
    return Cause::Unreachable;
  return Cause::Other;
}

Offline offlineAt(EndStep step, const boost::system::error_code& ec) {
  Offline o;
  o.step = step;
  o.cause = causeOf(ec);
  if (ec) o.causeText = ec.message();
  return o;
}

}  // namespace orvane::tunnel
