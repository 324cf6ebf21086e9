// Descriptors for bursts of relayed requests.
#pragma once

namespace orvane {

// Raises the soft limit on open descriptors to the hard limit, as network
// daemons do: the common soft limit of 1,024 is too low for a burst of
// requests that each hold a provider connection. Failure changes nothing.
void raiseFileLimit();

}  // namespace orvane
