#include "agent/tunnel/tls_client.h"

#include <openssl/ssl.h>

namespace orvane::tunnel {
namespace {

void freePeer(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

// Which peer a connection talks to, for the new-session callback.
int peerIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freePeer);
  return index;
}

// The client a context belongs to (Asio keeps its own use of the app data).
int clientIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

TlsClient::TlsClient() : ctx_(boost::asio::ssl::context::tls_client) {
  ctx_.set_default_verify_paths();
  ctx_.set_verify_mode(boost::asio::ssl::verify_peer);
  SSL_CTX* ctx = ctx_.native_handle();
  SSL_CTX_set_ex_data(ctx, clientIndex(), this);
  // Client-side cache only through the callback: the sessions are filed by
  // peer here, never looked up by OpenSSL on its own.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TlsClient::onNewSession);
}

TlsClient::~TlsClient() {
  for (auto& [peer, s] : sessions_) SSL_SESSION_free(s);
}

void TlsClient::prepare(SSL* ssl, const std::string& peer) {
  SSL_set_ex_data(ssl, peerIndex(), new std::string(peer));
  auto it = sessions_.find(peer);
  if (it != sessions_.end()) SSL_set_session(ssl, it->second);
}

bool TlsClient::resumed(SSL* ssl) { return SSL_session_reused(ssl) == 1; }

int TlsClient::onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<TlsClient*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), clientIndex()));
  auto* peer = static_cast<std::string*>(SSL_get_ex_data(ssl, peerIndex()));
  if (!self || !peer || !SSL_SESSION_is_resumable(session)) return 0;
  self->keep(*peer, session);
  return 1;  // the session is ours now
}

void TlsClient::keep(const std::string& peer, SSL_SESSION* session) {
  auto [it, fresh] = sessions_.emplace(peer, session);
  if (!fresh) {
    SSL_SESSION_free(it->second);
    it->second = session;
  }
}

}  // namespace orvane::tunnel
