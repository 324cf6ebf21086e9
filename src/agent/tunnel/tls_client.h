// The agent's one TLS client context towards the platform: the CA store is
// read once per agent, not once per tunnel connection, and the session the
// platform hands out is offered again on the next connection to the same
// host and port, so a reconnect can skip the full handshake.
#pragma once

#include <map>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace orvane::tunnel {

class TlsClient {
 public:
  // Loads the system's trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured).
  TlsClient();
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  boost::asio::ssl::context& context() { return ctx_; }

  // Before the handshake of `ssl` with `peer` ("host:port"): offers the last
  // session kept for it and files the sessions this connection receives
  // under it. The agent's thread, like every callback of the context.
  void prepare(SSL* ssl, const std::string& peer);

  // Whether `ssl`'s handshake resumed a kept session.
  static bool resumed(SSL* ssl);

 private:
  static int onNewSession(SSL* ssl, SSL_SESSION* session);
  void keep(const std::string& peer, SSL_SESSION* session);

  boost::asio::ssl::context ctx_;
  std::map<std::string, SSL_SESSION*> sessions_;  // one per peer, owned
};

}  // namespace orvane::tunnel
