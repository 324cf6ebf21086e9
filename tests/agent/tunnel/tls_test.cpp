// wss:// against the simulator serving TLS with a certificate from a test CA
// that only SSL_CERT_FILE makes trusted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sim_agent.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("orvane-tls-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    std::string d = dir_->string();
    const char* ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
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

  auto wrongName = firstStatus("https://127.0.0.1:" + port);
  EXPECT_FALSE(wrongName.Online);
  EXPECT_EQ(wrongName.Detail.rfind("dial: tls: ", 0), 0u) << wrongName.Detail;
  EXPECT_NE(wrongName.Detail.find("mismatch"), std::string::npos) << wrongName.Detail;

  setenv("SSL_CERT_FILE", (*dir_ / "other-ca.pem").c_str(), 1);
  auto untrusted = firstStatus("https://localhost:" + port);
  EXPECT_FALSE(untrusted.Online);
  EXPECT_NE(untrusted.Detail.find("certificate verify failed"), std::string::npos) << untrusted.Detail;
}

}  // namespace
}  // namespace orvane::testing
