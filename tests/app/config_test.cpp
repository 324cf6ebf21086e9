/*
 * Exercises the saved configuration record from its JSON text up to files on disk. Pure encode and
 * decode checks come alongside tests that save and load under a temporary home, covering
 * permissions, links, failed saves, a missing HOME, killed writers and concurrent readers. Two
 * ways of reading are compared throughout: the strict one returns an error for bad content, while
 * the as-read one returns whatever could be used. Tests that change HOME or the working directory
 * affect the whole process.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "temp_home.h"
#include "result_text.h"

namespace orvane::app {
namespace {

using testing::readFile;
using testing::TempHome;
using testing::writeFile;

// Keeps the permission bits with set-id and sticky, dropping the file type. If stat fails the test
// is marked failed and the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool operator==(const Config& a, const Config& b) {
  return a.Server == b.Server && a.AgentToken == b.AgentToken && a.OfficialKey == b.OfficialKey &&
         a.Username == b.Username;
}

TEST(Config, SavedFileHasExactBytesAndReadsBack) {
  TempHome home;
  // This mask alone would let through 0755 folders and 0644 files, so the 0700 and 0600 expected
  // below must come from the save itself.
  umask(022);
  Config cfg{"https://a.example?x=1&y=<2>", "tok\"en", "key\\1", "名字\xE2\x80\xA8"};
  ASSERT_TRUE(SaveConfig(cfg));
  EXPECT_EQ(readFile(home.configFile()),
            "{\n"
            "  \"server\": \"https://a.example?x=1\\u0026y=\\u003c2\\u003e\",\n"
            "  \"agent_token\": \"tok\\\"en\",\n"
            "  \"official_key\": \"key\\\\1\",\n"
            "  \"username\": \"名字\\u2028\"\n"
            "}");
  EXPECT_EQ(modeOf(home.dir() + "/.tandemix"), 0700u);
  EXPECT_EQ(modeOf(home.configFile()), 0600u);
  auto back = LoadConfig();
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == cfg);
  EXPECT_EQ(configPath(), home.configFile());
}

TEST(Config, EmptyValuesAndInvalidUtf8) {
  EXPECT_EQ(encodeConfig({}),
            "{\n  \"server\": \"\",\n  \"agent_token\": \"\",\n  \"official_key\": \"\",\n  \"username\": \"\"\n}");
  EXPECT_EQ(encodeConfig({"a\xFF" "b", "", "", ""}).substr(0, 30), "{\n  \"server\": \"a\\ufffdb\",\n  \"a");
}

// The wanted record is compared with the as-read result in every case, but with the strict result
// only when no error is expected. With {"server":1,"agent_token":"tok"} the strict decode fails
// naming "server", yet the as-read record still holds "tok". Text that does not parse leaves the
// as-read record empty.
struct DecodeCase {
  const char* name;
  std::string content;
  Config want;
  const char* errHas;  // nullptr: no error
};

TEST(Config, DecodeTable) {
  const DecodeCase cases[] = {
      {"all four", R"({"server":"s","agent_token":"t","official_key":"k","username":"u"})", {"s", "t", "k", "u"}, nullptr},
      {"capitalised key, unknown key", R"({"Server":"s","extra":[1,{}],"AGENT_TOKEN":"t"})", {"s", "t", "", ""}, nullptr},
      {"exact and folded keys, last wins", R"({"server":"a","Server":"b"})", {"b", "", "", ""}, nullptr},
      {"long s and Kelvin sign fold", "{\"\xC5\xBF" "erver\":\"s\",\"agent_to\xE2\x84\xAA" "en\":\"t\"}", {"s", "t", "", ""}, nullptr},
      {"null leaves empty", R"({"server":null,"agent_token":"t"})", {"", "t", "", ""}, nullptr},
      {"number for server", R"({"server":1,"agent_token":"tok"})", {"", "tok", "", ""}, "\"server\""},
      {"first wrong member named", R"({"username":true,"server":{},"agent_token":"t"})", {"", "t", "", ""}, "\"username\""},
      {"trailing white space", "{\"server\":\"s\"} \n\t\r", {"s", "", "", ""}, nullptr},
      {"trailing garbage", R"({"server":"s"} x)", {}, "parse"},
      {"two values", R"({"server":"s"}{})", {}, "parse"},
      {"cut short", "{\n  \"server\": \"s\",\n  \"agent_tok", {}, "parse"},
      {"empty file", "", {}, "parse"},
      {"not an object", R"(["s"])", {}, "array"},
      {"null document", "null", {}, nullptr},
      {"invalid UTF-8 read as U+FFFD", "{\"server\":\"a\xFF\"}", {"a\xEF\xBF\xBD", "", "", ""}, nullptr},
      {"escapes decode", R"({"server":"\u0026\u003c\ud83d\ude00"})", {"&<\xF0\x9F\x98\x80", "", "", ""}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config asRead = decodeConfigAsRead(c.content);
    EXPECT_TRUE(asRead == c.want) << asRead.Server << "|" << asRead.AgentToken << "|" << asRead.Username;
    auto cfg = decodeConfig(c.content);
    if (c.errHas) {
      ASSERT_FALSE(cfg);
      EXPECT_NE(cfg.error().find(c.errHas), std::string::npos) << cfg.error();
    } else {
      ASSERT_TRUE(cfg) << cfg.error();
      EXPECT_TRUE(*cfg == c.want);
    }
  }
}

TEST(Config, MissingFileAndFolderInItsPlace) {
  TempHome home;
  EXPECT_FALSE(LoadConfig());
  EXPECT_TRUE(LoadConfigAsRead() == Config{});
  // Creates a folder at the path of the file itself, so the load and the save below both meet a
  // directory there.
  std::filesystem::create_directories(home.configFile());
  EXPECT_FALSE(LoadConfig());
  EXPECT_FALSE(SaveConfig({"s", "", "", ""}));  // a folder is never replaced
}

TEST(Config, KeysRewrittenAsExactlyFourOnSave) {
  TempHome home;
  writeFile(home.configFile(), R"({"Server":"s","bogus":"x","agent_token":"t"})");
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(SaveConfig(*cfg));
  EXPECT_EQ(readFile(home.configFile()), encodeConfig({"s", "t", "", ""}));
}

TEST(Config, ExistingFileKeepsItsMode) {
  TempHome home;
  writeFile(home.configFile(), "{}");
  // Differs from the 0600 a new file gets, so the check can tell a kept mode from a fresh one.
  chmod(home.configFile().c_str(), 0640);
  ASSERT_TRUE(SaveConfig({"s", "t", "k", "u"}));
  EXPECT_EQ(modeOf(home.configFile()), 0640u);
}

TEST(Config, SymlinkedFileStaysALink) {
  TempHome home;
  writeFile(home.dir() + "/real.json", "{}");
  std::filesystem::create_directories(home.dir() + "/.tandemix");
  // A save that renamed a new file over this path would replace the link and leave real.json at
  // "{}"; both are checked.
  std::filesystem::create_symlink(home.dir() + "/real.json", home.configFile());
  ASSERT_TRUE(SaveConfig({"s", "t", "k", "u"}));
  EXPECT_TRUE(std::filesystem::is_symlink(home.configFile()));
  EXPECT_EQ(readFile(home.dir() + "/real.json"), encodeConfig({"s", "t", "k", "u"}));
}

TEST(Config, SaveFailureLeavesFileAndReportsSystemText) {
  TempHome home;
  writeFile(home.dir() + "/plainfile", "x");
  // HOME now names a regular file, so no settings folder can be made beneath it. The error has to
  // mention that path.
  setenv("HOME", (home.dir() + "/plainfile").c_str(), 1);
  auto err = errorOf(SaveConfig({"s", "", "", ""}));
  EXPECT_NE(err.find("plainfile"), std::string::npos) << err;
  EXPECT_EQ(readFile(home.dir() + "/plainfile"), "x");
}

TEST(Config, UnwritableFolderKeepsTheOldFile) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempHome home;
  ASSERT_TRUE(SaveConfig({"s", "t", "k", "u"}));
  std::string folder = home.dir() + "/.tandemix";
  // The folder can still be read but nothing can be created in it. The old file itself stays
  // writable, so the expected refusal shows that a save does not simply overwrite it in place.
  chmod(folder.c_str(), 0500);
  auto err = errorOf(SaveConfig({"other", "", "", ""}));
  chmod(folder.c_str(), 0700);
  EXPECT_EQ(err, "open " + home.configFile() + ": Permission denied");
  EXPECT_EQ(LoadConfigAsRead().Server, "s");
  // One entry means the failed save left no temporary file beside the old one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(Config, NoHomeMeansWorkingDirectory) {
  TempHome home;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(home.dir());
  // An unset HOME and an empty one must both give the relative path. The folder is removed after
  // each pass so that the second cannot pass on the first one's file.
  for (bool unset : {true, false}) {
    if (unset) unsetenv("HOME");
    else setenv("HOME", "", 1);
    EXPECT_EQ(configPath(), ".tandemix/desktop.json");
    ASSERT_TRUE(SaveConfig({"s", "", "", ""}));
    EXPECT_EQ(readFile(home.dir() + "/.tandemix/desktop.json"), encodeConfig({"s", "", "", ""}));
    EXPECT_EQ(LoadConfigAsRead().Server, "s");
    std::filesystem::remove_all(home.dir() + "/.tandemix");
  }
  std::filesystem::current_path(old);
}

// A save killed at any moment leaves a file that loads as the old or the new
// record, never a cut one.
TEST(Config, KilledSaveLeavesALoadableFile) {
  TempHome home;
  // The records differ in every field and in length, so a cut or mixed file equals neither.
  const Config a{"https://a.example", std::string(3000, 'a'), "key-a", "ua"};
  const Config b{"https://b.example", std::string(5000, 'b'), "key-b", "ub"};
  ASSERT_TRUE(SaveConfig(a));
  for (int round = 0; round < 15; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child saves until it is killed, sending one byte after each finished save. It leaves
    // only through _exit, which skips destructors and so keeps the child from running the cleanup
    // of the parent's objects.
    if (pid == 0) {
      close(fds[0]);
      for (unsigned i = 0;; ++i) {
        if (!SaveConfig(i % 2 ? a : b)) _exit(3);
        char c = 'x';
        if (write(fds[1], &c, 1) != 1) _exit(4);
      }
    }
    // With the parent's write end closed, a child that dies early makes read return 0 and fails
    // the assertion instead of blocking forever.
    close(fds[1]);
    // Let the child finish a few saves (and be somewhere in the next) first.
    int seen = 0;
    char buf[16];
    // The number of saves awaited grows from 3 in the first round to 17 in the last, which varies
    // where the kill lands.
    while (seen < 3 + round) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0);
      seen += static_cast<int>(n);
    }
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting for the child to end ensures that nothing is still writing when the file is loaded.
    waitpid(pid, &status, 0);
    close(fds[0]);
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg) << "round " << round << ": " << cfg.error();
    EXPECT_TRUE(*cfg == a || *cfg == b) << "round " << round;
  }
}

TEST(Config, ConcurrentLoadsAlwaysSeeAWholeFile) {
  TempHome home;
  const Config a{"https://a.example", "ta", "ka", "ua"};
  const Config b{"https://b.example", "tb", "kb", "ub"};
  // The first save comes before either thread starts, so the reader never finds the file missing
  // for lack of a first write.
  ASSERT_TRUE(SaveConfig(a));
  std::atomic<int> bad{0};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) (void)SaveConfig(i % 2 ? a : b);
  });
  std::thread reader([&] {
    for (int i = 0; i < 300; ++i) {
      auto cfg = LoadConfig();
      if (!cfg || !(*cfg == a || *cfg == b)) ++bad;
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace orvane::app
