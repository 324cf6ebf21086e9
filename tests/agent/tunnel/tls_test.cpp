// wss:// against the simulator serving TLS with a certificate from a test CA
// that only SSL_CERT_FILE makes trusted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "agent/tunnel/tls_client.h"
#include "sim_agent.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

// Creates the keys and certificates once for the whole suite. Tests choose which CA is trusted
// through SSL_CERT_FILE, and the fixture puts the variable back after each one.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs going on at the same time out of each other's files.
    dir_ = new fs::path(fs::temp_directory_path() / ("orvane-tls-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    std::string d = dir_->string();
    const char* ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Only ca signs the server's certificate; other-ca exists to be the wrong one to trust.
    for (const char* ca : {"ca", "other-ca"})
      run(std::string("openssl req -x509 ") + ec + " -keyout " + d + "/" + ca + ".key -out " + d + "/" + ca +
          ".pem -days 2 -subj /CN=" + ca);
    std::ofstream(*dir_ / "ext.cnf") << "subjectAltName=DNS:localhost\n";
    run(std::string("openssl req ") + ec + " -keyout " + d + "/srv.key -out " + d + "/srv.csr -subj /CN=localhost");
    run("openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
        d + "/srv.pem -days 2 -extfile " + d + "/ext.cnf");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    // Copied into a string because a later setenv may invalidate the pointer; an empty optional
    // means the variable was not set.
    if (const char* old = std::getenv("SSL_CERT_FILE")) oldCertFile_ = old;
  }
  void TearDown() override {
    if (oldCertFile_) setenv("SSL_CERT_FILE", oldCertFile_->c_str(), 1);
    else unsetenv("SSL_CERT_FILE");
  }

  // The first status the agent publishes for `server`.
  agent::Status firstStatus(const std::string& server) {
    std::mutex mu;
    std::vector<agent::Status> seen;
    auto a = agent::Agent::New({server, "agent-token-demo", "k"}, [&](agent::Status s) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(s);
    }, fastOptions());
    std::thread runner([&] { a->Run(); });
    bool got = eventually([&] {
      std::lock_guard<std::mutex> lock(mu);
      return !seen.empty();
    });
    a->Stop();
    // The callback and the thread use locals of this function by reference, so the run must have
    // ended before it returns.
    runner.join();
    EXPECT_TRUE(got);
    std::lock_guard<std::mutex> lock(mu);
    return seen.empty() ? agent::Status{} : seen.front();
  }

  static fs::path* dir_;
  std::optional<std::string> oldCertFile_;
};

fs::path* Tls::dir_ = nullptr;

TEST_F(Tls, VerifiesChainAndName) {
  SimProcess sim({"--tls-cert", (*dir_ / "srv.pem").string(), "--tls-key", (*dir_ / "srv.key").string()});
  std::string port = std::to_string(sim.platformPort());

  setenv("SSL_CERT_FILE", (*dir_ / "ca.pem").c_str(), 1);
  auto ok = firstStatus("https://localhost:" + port);
  EXPECT_TRUE(ok.Online) << ok.Detail;

  // Same server and same trusted CA, so only the name can fail here. The last case does the
  // reverse: the name is right and the CA is wrong.
  auto wrongName = firstStatus("https://127.0.0.1:" + port);
  EXPECT_FALSE(wrongName.Online);
  EXPECT_EQ(wrongName.Detail.rfind("dial: tls: ", 0), 0u) << wrongName.Detail;
  EXPECT_NE(wrongName.Detail.find("mismatch"), std::string::npos) << wrongName.Detail;

  setenv("SSL_CERT_FILE", (*dir_ / "other-ca.pem").c_str(), 1);
  auto untrusted = firstStatus("https://localhost:" + port);
  EXPECT_FALSE(untrusted.Online);
  EXPECT_NE(untrusted.Detail.find("certificate verify failed"), std::string::npos) << untrusted.Detail;
}

// Two connections through one agent's context: the second offers the
// session the server handed out on the first and skips the full handshake;
// a connection to another host and port is offered nothing.
TEST_F(Tls, SecondConnectionResumes) {
  namespace net = boost::asio;
  namespace ssl = net::ssl;
  using tcp = net::ip::tcp;
  setenv("SSL_CERT_FILE", (*dir_ / "ca.pem").c_str(), 1);

  ssl::context serverCtx(ssl::context::tls_server);
  serverCtx.use_certificate_chain_file((*dir_ / "srv.pem").string());
  serverCtx.use_private_key_file((*dir_ / "srv.key").string(), ssl::context::pem);
  net::io_context serverIo;
  tcp::acceptor acceptor(serverIo, {net::ip::make_address("127.0.0.1"), 0});
  auto port = std::to_string(acceptor.local_endpoint().port());
  // Written by the server thread and read only after join(), so it needs no lock.
  std::vector<bool> serverSawResume;
  std::thread server([&] {
    // Must equal the number of connect() calls below; with fewer calls the thread would stay in
    // accept and join() would not return.
    for (int i = 0; i < 3; ++i) {
      ssl::stream<tcp::socket> s(serverIo, serverCtx);
      acceptor.accept(s.next_layer());
      boost::system::error_code ec;
      s.handshake(ssl::stream_base::server, ec);
      serverSawResume.push_back(!ec && SSL_session_reused(s.native_handle()) == 1);
      char byte = 'x';
      if (!ec) net::write(s, net::buffer(&byte, 1), ec);
      if (!ec) s.shutdown(ec);
    }
  });

  tunnel::TlsClient client;
  net::io_context io;
  auto connect = [&](const std::string& peer) {
    ssl::stream<tcp::socket> s(io, client.context());
    s.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))});
    SSL_set_tlsext_host_name(s.native_handle(), "localhost");
    SSL_set1_host(s.native_handle(), "localhost");
    // Has to come before the handshake, because a client offers an earlier session in its first
    // message.
    client.prepare(s.native_handle(), peer);
    s.handshake(ssl::stream_base::client);
    char byte = 0;
    net::read(s, net::buffer(&byte, 1));  // the session tickets come before it
    bool resumed = tunnel::TlsClient::resumed(s.native_handle());
    // Closed cleanly: OpenSSL gives up a session whose connection was cut.
    boost::system::error_code ec;
    s.shutdown(ec);
    return resumed;
  };
  EXPECT_FALSE(connect("localhost:" + port));
  EXPECT_TRUE(connect("localhost:" + port));
  // The socket still goes to the same port and the same server; only the peer string differs. A
  // full handshake here shows that sessions are kept apart by that string.
  EXPECT_FALSE(connect("elsewhere:" + port));
  server.join();
  // The server's own view must agree with what the client reported for the three connections.
  EXPECT_EQ(serverSawResume, (std::vector<bool>{false, true, false}));
}

}  // namespace
}  // namespace orvane::testing
