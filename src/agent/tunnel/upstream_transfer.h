// One transfer of the provider client: its libcurl handle set up from the
// request, and the callbacks that turn libcurl's header lines and body
// writes into the sink's events. The loop's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/tunnel/upstream_client.h"
#include "net/curl_easy.h"

namespace orvane::tunnel {

struct Shard;

struct Transfer {
  std::uint64_t id = 0;
  std::shared_ptr<Shard> shard;  // whose multi handle runs it
  bool cancelled = false;        // the sink hears nothing more
  std::string body;
  std::optional<curl::HeaderList> headers;
  curl::Easy easy;  // after what it points into: cleaned up first
  std::shared_ptr<UpstreamSink> sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeaderList lines;  // the head being read
  bool headDone = false;
  bool paused = false;  // onData refused bytes that curl holds for us
  bool ended = false;   // curl is done, but held bytes are still to be delivered
  CURLcode result = CURLE_OK;

  // Hands the head read so far to the sink.
  void emitHead();
  // The text of the failure that ended it.
  std::string errorText() const { return curl::errorText(errbuf, result); }
};

// A transfer for a request that passed the client's checks, its handle set
// up but not yet added to a multi handle. `secure`: the URL is https.
Result<std::unique_ptr<Transfer>> makeTransfer(UpstreamRequest req, std::shared_ptr<UpstreamSink> sink,
                                               bool secure, CURLSH* share);

}  // namespace orvane::tunnel
