// One life of the tunnel connection, as the agent's reconnect loop sees it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/tunnel/core.h"
#include "agent/tunnel/offline.h"

namespace orvane::tunnel {

// The platform's close frame, when it ended the connection with one.
struct CloseInfo {
  int code = 0;
  std::string reason;
};

// Why a connection ended: the text shown to the user, the close frame
// behind it if there was one, and the same as a value for other words.
struct EndReason {
  EndReason() = default;
  EndReason(std::string t, std::optional<CloseInfo> c, Offline w = {})
      : text(std::move(t)), close(std::move(c)), why(std::move(w)) {}

  std::string text;
  std::optional<CloseInfo> close;
  Offline why;
};

// An open connection as the agent's loop sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection at once; whatever step is in progress fails with
  // `cause` as its text. Agent's thread only.
  virtual void closeNow(std::string cause) = 0;
};

// Where a connection goes and how long each of its steps may take.
struct SessionOptions {
  std::string server;      // the platform's base URL; the tunnel URL comes from it
  std::string agentToken;  // presented when the tunnel is opened
  std::chrono::milliseconds handshakeTimeout{};
  std::chrono::milliseconds welcomeTimeout{};
  // Also the measure of a dead tunnel: nothing from the platform for three
  // of these ends the connection.
  std::chrono::milliseconds pingInterval{};
  std::chrono::milliseconds pingWriteTimeout{};
  std::chrono::milliseconds reportInterval{};
};

// What a connection is given by its agent; the callbacks are called on the
// agent's thread.
struct SessionHost {
  SessionOptions opts;
  std::shared_ptr<Core> core;
  std::function<void(bool online, std::string detail)> setStatus;
  std::function<void()> incReq;
};

// The machine's host name, or "" when it cannot be read.
std::string osHostname();

// Starts one connection on the agent's thread and returns it at once; `done`
// runs once, on that thread, with the reason it ended.
std::shared_ptr<Connection> runOnce(SessionHost host, std::function<void(EndReason)> done);

}  // namespace orvane::tunnel
