// What a test prints when a server did not start: its failure in English.
#pragma once

#include <string>

#include "headless/http_server.h"
#include "headless/relay_voice.h"

namespace orvane::headless {

template <class Server>
std::string whyNot(const Started<Server>& s) {
  return s ? std::string() : listenFailureText(Lang::En, s.error());
}

}  // namespace orvane::headless
