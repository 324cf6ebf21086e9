// The legacy-server rewrite: one function for the app and orvane-relay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/config.h"
#include "run_relay.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;

TEST(Migration, RewritesOnlyServersOnTheLegacyDomain) {
  struct Case {
    const char* server;
    const char* legacy;
    bool rewritten;
  };
  const Case cases[] = {
      {"https://api.old.example", "old.example", true},
      {"https://old.example.net/path", "old.example", true},  // anywhere in the value
      {"https://OLD.example", "old.example", false},           // letter case counts
      {"https://new.example", "old.example", false},
      {"", "old.example", false},
      // An empty domain would be found in every server.
      {"https://new.example", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    Config cfg{c.server, "tok", "key", "user"};
    EXPECT_EQ(migrateLegacyServer(cfg, c.legacy, "https://default.example"), c.rewritten) << c.server << " / " << c.legacy;
    EXPECT_EQ(cfg.Server, c.rewritten ? "https://default.example" : c.server);
    EXPECT_EQ(cfg.AgentToken, "tok");
    EXPECT_EQ(cfg.OfficialKey, "key");
    EXPECT_EQ(cfg.Username, "user");
  }
}

class MigrationFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvane-mig-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setConfigPath((dir_ / "c.json").string());
  }
  void TearDown() override {
    setConfigPath("");
    fs::remove_all(dir_);
  }
  std::string read() {
    std::ifstream in(dir_ / "c.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::string& s) { std::ofstream(dir_ / "c.json", std::ios::binary) << s; }
  fs::path dir_;
};

TEST_F(MigrationFile, SavesTheRewriteAndLeavesEverythingElseAlone) {
  struct Case {
    std::string before;
    std::string legacy;
    std::string after;
  };
  const std::string legacyFile = encodeConfig({"https://x.old.example", "tok", "key", "u"});
  const Case cases[] = {
      {legacyFile, "old.example", encodeConfig({"https://default.example", "tok", "key", "u"})},
      {legacyFile, "", legacyFile},
      // Unreadable as a configuration: nobody's file to rewrite.
      {"{\"server\": \"https://old.example\", \"agent_token\": 5}", "old.example",
       "{\"server\": \"https://old.example\", \"agent_token\": 5}"},
      {"not json old.example", "old.example", "not json old.example"},
  };
  for (const auto& c : cases) {
    write(c.before);
    migrateLegacyServerFile(c.legacy, "https://default.example");
    EXPECT_EQ(read(), c.after) << c.before;
  }
}

// orvane-relay uses the same step: a relay whose file names the legacy
// domain saves the default server before it connects.
TEST_F(MigrationFile, RelayRewritesLegacyServerAtStart) {
  if (std::string(ORVANE_LEGACY_DOMAIN_TEXT).empty()) GTEST_SKIP() << "a build without a legacy domain";
  const std::string legacy = std::string("https://api.") + ORVANE_LEGACY_DOMAIN_TEXT;
  write(encodeConfig({legacy, "tok", "", "u"}));  // incomplete: the relay stops right after the rewrite
  auto r = testing::runRelay({"--config", (dir_ / "c.json").string()}, dir_.string());
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(read(), encodeConfig({ORVANE_DEFAULT_SERVER_TEXT, "tok", "", "u"}));
}

}  // namespace
}  // namespace orvane::app
