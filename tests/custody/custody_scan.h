// Where a flow's credentials ended up. A flow runs with a provider key and an
// agent token of its own; afterwards every place a credential could leak to
// is read, and each place that holds one is reported unless it is one of the
// few where it belongs.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.h"

namespace orvane::testing {

struct Credentials {
  std::string key, token;

  // Unique per flow, so that one flow's credential never matches another's.
  static Credentials fresh(const std::string& flow) {
    std::random_device rd;
    std::ostringstream k, t;
    k << "sk-custody-" << flow << "-" << std::hex << rd() << rd();
    t << "agt-custody-" << flow << "-" << std::hex << rd() << rd();
    return {k.str(), t.str()};
  }
};

class CustodyScan {
 public:
  explicit CustodyScan(Credentials c) : c_(std::move(c)), started_(std::filesystem::file_time_type::clock::now()) {}

  // A place where neither credential may appear.
  void clean(const std::string& where, const std::string& content) {
    ++places_;
    if (content.find(c_.key) != std::string::npos) leaks_.push_back("key in " + where);
    if (content.find(c_.token) != std::string::npos) leaks_.push_back("agent token in " + where);
  }

  // Request headers as [name, value] pairs: the key only as the provider's
  // bearer credential (`keyAllowed`), the token only as the platform's
  // (`tokenAllowed`); in any other header neither.
  void headers(const std::string& where, const nlohmann::json& pairs, bool keyAllowed, bool tokenAllowed) {
    for (const auto& h : pairs) {
      std::string name = h[0], value = h[1];
      bool auth = strcasecmp(name.c_str(), "authorization") == 0;
      if (auth && keyAllowed && value == "Bearer " + c_.key) {
        ++keyUses_;
        continue;
      }
      if (auth && tokenAllowed && value == "Bearer " + c_.token) continue;
      clean(where + " header " + name, name + ": " + value);
    }
  }

  // Every file under `root` written since the scan began; `allowed` may hold
  // both credentials and must be a private file (mode 0600).
  void files(const std::filesystem::path& root, const std::set<std::string>& allowed = {},
             const std::set<std::string>& skip = {}) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
      if (it->last_write_time(e2) < started_ || e2) continue;
      std::string path = it->path().string();
      if (skip.count(path)) continue;
      if (it->file_size(e2) > (64u << 20)) continue;
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      std::ostringstream ss;
      ss << in.rdbuf();
      if (allowed.count(path)) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
        ++places_;
        continue;
      }
      clean("file " + path, ss.str());
    }
  }

  // A process's command line and environment (while it runs).
  void process(const std::string& pid) {
    for (const char* part : {"cmdline", "environ"}) {
      std::ifstream in("/proc/" + pid + "/" + part, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      EXPECT_FALSE(ss.str().empty()) << part;
      clean(std::string("process ") + part, ss.str());
    }
  }

  // What the platform simulator received: every tunnel frame, the tunnel's
  // handshakes (recorded without their Authorization header) and every
  // account request (the token as its bearer credential only).
  void platform(const nlohmann::json& tunnelFrames, const nlohmann::json& tunnelState,
                const nlohmann::json& accountState) {
    for (const auto& f : tunnelFrames) clean("tunnel frame " + f["raw"].get<std::string>().substr(0, 60), f["raw"]);
    for (const auto& h : tunnelState["handshakes"]) {
      nlohmann::json pairs = nlohmann::json::array();
      for (const auto& [k, v] : h["headers"].items()) pairs.push_back({k, v});
      headers("tunnel handshake", pairs, false, false);
    }
    for (const auto& p : tunnelState["pings"]) clean("ping", p["data"]);
    for (const auto& r : accountState["requests"]) {
      std::string route = r["route"];
      headers("account request " + route, r["headers"], false, true);
      clean("account request " + route + " path", r["path"]);
      clean("account request " + route + " body", r["body"]);
    }
  }

  // What the provider simulator received: the key only as the bearer
  // credential, the token nowhere.
  void provider(const nlohmann::json& requests) {
    for (const auto& r : requests) {
      std::string what = "provider request " + r["path"].get<std::string>();
      headers(what, r["headers"], true, false);
      clean(what + " path", r["path"].get<std::string>() + "?" + r["query"].get<std::string>());
      clean(what + " body", *base64::decode(r["body_b64"].get<std::string>()));
    }
  }

  // Every place looked at held no credential it should not; the key did
  // reach the provider (the scan saw the flow at all).
  void expectNoLeak(int minPlaces = 1) {
    for (const auto& l : leaks_) ADD_FAILURE() << l;
    EXPECT_GE(places_, minPlaces);
    EXPECT_GT(keyUses_, 0) << "the key never reached the provider: the flow did not run";
    std::cout << "custody: " << places_ << " places scanned, key sent to the provider " << keyUses_ << " times\n";
  }

  const Credentials& credentials() const { return c_; }

 private:
  Credentials c_;
  std::filesystem::file_time_type started_;
  std::vector<std::string> leaks_;
  int places_ = 0;
  int keyUses_ = 0;
};

}  // namespace orvane::testing
