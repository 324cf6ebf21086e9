// orvane-relay's command line.
#include "headless/cli.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "headless/figures.h"
#include "headless/listen_address.h"
#include "result_text.h"
#include "run_relay.h"

namespace orvane::headless {
namespace {

// Checks the command line at two levels: tables of arguments go straight to the parsing functions,
// and the program itself is run through runRelay for its exit code, stdout and stderr. The option
// tables of commandSpecs() and programOptions() are what the help, the manual pages and the
// completion are held against, so an option added there must be written up in each of them.
// readText, manWords and mentions turn those texts into something searchable. The runs get a home
// path that no test here creates, so they depend on no saved configuration.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads raw bytes, white space included. A file that cannot be opened gives an empty string,
  // which everyOptionIn asserts against before it searches.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A manual page's words as its reader sees them: roff's escaped hyphens and
// font changes gone.
std::string manWords(const std::string& roff) {
  std::string out;
  for (std::size_t i = 0; i < roff.size(); ++i) {
    // Bold `\fB\-\-json\fR` comes out as `--json`. Without this no long option could be found in
    // the page, since its source escapes each hyphen.
    if (roff.compare(i, 2, "\\-") == 0) {
      out += '-';
      // The loop's own increment takes the other character of the escape.
      ++i;
    } else if (roff.compare(i, 2, "\\f") == 0 && i + 2 < roff.size()) {
      // Skips three characters in all, backslash, f and a one-letter font name, counting the
      // loop's increment. A `\f` cut off by the end of the text fails the length test above and is
      // copied as it stands.
      i += 2;
    } else {
      out += roff[i];
    }
  }
  return out;
}

// `word` stands in `text` as a word of its own ("--json", not "--json-lines").
bool mentions(const std::string& text, const std::string& word) {
  // The cast matters for Chinese text: bytes of UTF-8 characters can be negative as char, and
  // isalnum is undefined for those. The hyphen counts as part of a word, or "--json" would be
  // found inside "--json-lines".
  auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
  // One bad occurrence does not end the search. In "--json-lines --json" the first hit is followed
  // by a hyphen and rejected, then the search goes on from the next character and accepts the
  // second.
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    bool before = at > 0 && part(text[at - 1]);
    bool after = at + word.size() < text.size() && part(text[at + word.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// Declared ahead because the test that calls it stands above its definition. It returns void
// because the ASSERT macros inside it need that.
void everyOptionIn(bool chinese);

// Puts the program name in front, as argv[0] would be, so the tables list only what a user types
// after it. The vector is taken by value, so the insertion leaves the table row alone.
Result<Cli> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "orvane-relay");
  return parseCli(static_cast<int>(args.size()), args.data());
}

TEST(Cli, CommandsAndTheirOptions) {
  struct Case {
    std::vector<const char*> args;
    Command command;
    bool ok;
  };
  // Options may stand on either side of the command word, but must belong to it: --since before
  // log parses, while --since alone or --hours before stats is refused. --help after a command
  // gives Command::Help, and --version wins even over an unknown word.
  const Case cases[] = {
      {{}, Command::Run, true},
      {{"--config", "/a.json"}, Command::Run, true},
      {{"--ui", "127.0.0.1:8780", "--metrics=127.0.0.1:9464"}, Command::Run, true},
      {{"login"}, Command::Login, true},
      {{"login", "--server", "https://p.example", "--config=/a.json"}, Command::Login, true},
      {{"--config", "/a.json", "set-key"}, Command::SetKey, true},
      {{"stats", "--json"}, Command::Stats, true},
      {{"stats", "--help"}, Command::Help, true},
      {{"log", "--since", "2026-01-01", "-h"}, Command::Help, true},
      {{"--config", "/a.json", "log", "--json"}, Command::Log, true},
      {{"--since", "2026-01-01", "log"}, Command::Log, true},
      {{"plan", "--hours", "off"}, Command::Plan, true},
      {{"--hours", "off", "stats"}, Command::Stats, false},
      {{"--since", "2026-01-01"}, Command::Run, false},
      {{"--version", "bogus"}, Command::Version, true},
      {{"bogus"}, Command::Run, false},
      {{"login", "stats"}, Command::Login, false},
      {{"set-key", "sk-secret"}, Command::SetKey, false},
      {{"stats", "--server", "x"}, Command::Stats, false},
      {{"login", "--json"}, Command::Login, false},
      {{"login", "--ui", "127.0.0.1:1"}, Command::Login, false},
      {{"--json"}, Command::Run, false},
      {{"--config"}, Command::Run, false},
      {{"--config="}, Command::Run, false},
      {{"--json=1", "stats"}, Command::Stats, false},
      {{"-x"}, Command::Run, false},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    std::string line;
    for (const char* a : c.args) line += std::string(a) + " ";
    EXPECT_EQ(p.ok(), c.ok) << line << ": " << (p ? "" : p.error());
    // The command is compared only where parsing should succeed, so in the refused rows that
    // column is not checked.
    if (c.ok && p) {
      EXPECT_EQ(p->command, c.command) << line;
    }
  }
  auto p = parse({"login", "--server=https://p.example", "--config", "/x.json"});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->server, "https://p.example");
  EXPECT_EQ(p->config, "/x.json");
  // COMMAND --help names its command; log and plan get their words as typed,
  // those before the command word first.
  p = parse({"plan", "--hours", "off", "--help"});
  ASSERT_TRUE(p) << p.error();
  // The command itself became Command::Help, so helpFor is what remembers that plan was asked
  // about.
  EXPECT_EQ(p->helpFor, Command::Plan);
  p = parse({"--config=/x.json", "log", "--since", "2026-01-01"});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->rest, (std::vector<std::string>{"--config=/x.json", "--since", "2026-01-01"}));
}

// The one reader of a command's own options (log, plan).
TEST(Cli, CommandOptions) {
  struct Case {
    std::vector<std::string> args;
    const char* failure;  // nullptr: read, giving `values`
    std::vector<std::string> values;
  };
  // A value is split off at the first equals sign only, so `--config=/a=b.json` yields
  // `/a=b.json`. A separate value may begin with a hyphen, as -5 does, and is not mistaken for an
  // option.
  const Case cases[] = {
      {{"--since", "2026-01-01", "--json"}, nullptr, {"2026-01-01", ""}},
      {{"--since=2026-01-01", "--config=/a=b.json"}, nullptr, {"2026-01-01", "/a=b.json"}},
      {{"--hours", "-5"}, nullptr, {"-5"}},  // refused later, for its value
      {{"--since"}, "--since needs a value", {}},
      {{"--config="}, "--config needs a value", {}},
      {{"--json=1"}, "--json takes no value", {}},
      {{"--colour", "red"}, "unexpected argument --colour", {}},
      {{"--colour=red"}, "unexpected argument --colour", {}},
      {{"extra"}, "unexpected argument extra", {}},
  };
  std::vector<OptionSpec> specs = commandSpec(Command::Log).options;
  // Adds plan's first option to a copy of log's, so that one list serves the rows, the --hours one
  // included. Reordering plan's options changes which one is added here.
  specs.push_back(commandSpec(Command::Plan).options.front());
  for (const auto& c : cases) {
    auto got = parseOptions(c.args, specs);
    if (c.failure) {
      EXPECT_FALSE(got) << c.args.front();
      if (!got) {
        EXPECT_EQ(got.error(), c.failure);
      }
      // A failed result holds no values, so the row must end before they are read.
      continue;
    }
    ASSERT_TRUE(got) << c.args.front() << ": " << got.error();
    std::vector<std::string> values;
    for (const auto& g : *got) values.push_back(g.value);
    EXPECT_EQ(values, c.values) << c.args.front();
  }
}

// Every command and option the program accepts, from the table its parser
// reads, is in --help (a command's options in COMMAND --help), in the manual
// page and in the shell completion.
TEST(Cli, EveryOptionIsInTheHelpTheManualPageAndTheCompletion) {
  for (const bool chinese : {false, true}) {
    SCOPED_TRACE(chinese ? "Chinese" : "English");
    // A failed ASSERT in everyOptionIn leaves only that function, so the other language is still
    // checked.
    everyOptionIn(chinese);
  }
}

// Every line of --help and COMMAND --help, in both languages, fits an
// 80-column terminal, and the two languages say the same options.
TEST(Cli, HelpFitsEightyColumnsInBothLanguages) {
  const std::string home = "/nonexistent-orvane-home";
  std::vector<std::vector<std::string>> asks{{"--help"}};
  for (const auto& c : commandSpecs()) {
    // The table has an entry with an empty name for running without a command; the plain --help
    // already in the list covers it.
    if (*c.name) asks.push_back({c.name, "--help"});
  }
  for (const auto& ask : asks) {
    const auto en = testing::runRelay(ask, home);
    const auto zh = testing::runRelay(ask, home, "", testing::kChinese);
    ASSERT_EQ(en.exit, 0);
    ASSERT_EQ(zh.exit, 0);
    // Equal texts would mean that the language setting had no effect, and the Chinese half of the
    // test would prove nothing.
    EXPECT_NE(en.out, zh.out);
    EXPECT_EQ(zh.out.rfind("用法：orvane-relay", 0), 0u) << zh.out;
    for (const auto* out : {&en.out, &zh.out}) {
      std::istringstream lines(*out);
      // Width is measured in columns, not bytes: a Chinese character takes three bytes in UTF-8
      // but two columns. The limit of 79 leaves the last column free.
      for (std::string line; std::getline(lines, line);) EXPECT_LE(displayWidth(line), 79u) << line;
    }
  }
}

void everyOptionIn(bool chinese) {
  const std::string home = "/nonexistent-orvane-home";
  const std::string man = manWords(readText(chinese ? ORVANE_SOURCE_DIR "/packaging/man/orvane-relay.zh_CN.1.in"
                                                    : ORVANE_SOURCE_DIR "/packaging/man/orvane-relay.1.in"));
  const std::string completion = readText(ORVANE_SOURCE_DIR "/packaging/bash-completion/orvane-relay");
  const auto env = chinese ? testing::kChinese : std::vector<std::pair<std::string, std::string>>{};
  ASSERT_FALSE(man.empty());
  ASSERT_FALSE(completion.empty());
  const auto general = testing::runRelay({"--help"}, home, "", env);
  ASSERT_EQ(general.exit, 0) << general.err;
  EXPECT_EQ(general.err, "");
  for (const auto& c : commandSpecs()) {
    const std::string name = c.name;
    // The nameless entry keeps the general help, so its options are looked for there; a named
    // command replaces this with its own help.
    auto own = general;
    if (!name.empty()) {
      own = testing::runRelay({name, "--help"}, home, "", env);
      EXPECT_EQ(own.exit, 0) << name << ": " << own.err;
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. The space after the name keeps a longer command name from passing.
      EXPECT_EQ(own.out.rfind((chinese ? "用法：orvane-relay " : "usage: orvane-relay ") + name + " ", 0), 0u)
          << own.out;
      EXPECT_TRUE(mentions(general.out, name)) << name;
      EXPECT_TRUE(mentions(man, "orvane-relay " + name)) << name;
      EXPECT_TRUE(mentions(completion, name)) << name;
    }
    for (const auto& o : c.options) {
      EXPECT_TRUE(mentions(own.out, o.name)) << o.name << " in " << (name.empty() ? "--help" : name + " --help");
      EXPECT_TRUE(mentions(man, o.name)) << o.name << " in the manual page";
      EXPECT_TRUE(mentions(completion, o.name)) << o.name << " in the completion";
    }
  }
  for (const auto& o : programOptions()) {
    EXPECT_TRUE(mentions(general.out, o.name)) << o.name << " in --help";
    EXPECT_TRUE(mentions(man, o.name)) << o.name << " in the manual page";
    // Short options such as -h must be in the help and the manual page, but are not required in
    // the completion.
    if (std::string(o.name).rfind("--", 0) == 0) {
      EXPECT_TRUE(mentions(completion, o.name)) << o.name << " in the completion";
    }
  }
}

TEST(Cli, ListenAddresses) {
  struct Case {
    const char* text;
    bool ok;
    bool loopback;
    const char* hostPort;
  };
  // What is accepted is a numeric address or localhost, with a port, and hostPort() gives
  // localhost back in numeric form. Wildcard addresses and other host names are refused, as is
  // port 65536, one above the largest. An IPv6 address needs its brackets, since otherwise its
  // last colon could not be told from the one before the port.
  const Case cases[] = {
      {"127.0.0.1:8780", true, true, "127.0.0.1:8780"},
      {"localhost:8780", true, true, "127.0.0.1:8780"},
      {"127.0.0.2:1", true, true, "127.0.0.2:1"},
      {"[::1]:9464", true, true, "[::1]:9464"},
      {"192.168.1.5:8780", true, false, "192.168.1.5:8780"},
      {"[fe80::1]:80", true, false, "[fe80::1]:80"},
      {"0.0.0.0:8780", false, false, ""},
      {"[::]:8780", false, false, ""},
      {"example.com:80", false, false, ""},
      {"127.0.0.1", false, false, ""},
      {"127.0.0.1:65536", false, false, ""},
      {"127.0.0.1:x", false, false, ""},
      {"::1:80", false, false, ""},
  };
  for (const auto& c : cases) {
    auto a = parseListenAddress(c.text);
    EXPECT_EQ(a.ok(), c.ok) << c.text << ": " << errorOf(a);
    // Refused rows stop here; their loopback and hostPort columns are not read.
    if (!a) continue;
    EXPECT_EQ(a->loopback, c.loopback) << c.text;
    EXPECT_EQ(a->hostPort(), c.hostPort);
  }
}

TEST(Cli, ProgramAnswersUsageVersionAndRemoteAddresses) {
  const std::string home = "/nonexistent-orvane-home";
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* out;  // stdout starts with this
    const char* err;  // stderr contains this
  };
  // The remote rows use an address from a range reserved for documentation. With --allow-remote
  // the bind therefore fails and the run ends with 2, where an address of this machine would leave
  // the program listening.
  const Case cases[] = {
      {{"--version"}, 0, "orvane-relay " ORVANE_VERSION_TEXT " (", ""},
      {{"--help"}, 0, "usage: orvane-relay", ""},
      {{"log", "--help"}, 0, "usage: orvane-relay log", ""},
      {{"log", "--bogus"}, 2, "", "usage: orvane-relay log"},
      {{"plan", "--colour", "red"}, 2, "", "unexpected argument --colour"},
      {{"frobnicate"}, 2, "", "usage: orvane-relay"},
      {{"--frobnicate"}, 2, "", "usage: orvane-relay"},
      {{"--ui", "0.0.0.0:8780"}, 2, "", "usage: orvane-relay"},
      {{"--ui", "192.0.2.1:8780"}, 2, "", "--allow-remote"},
      // With the flag: the warning, then the bind fails (not this machine's address).
      {{"--ui", "192.0.2.1:8780", "--allow-remote"}, 2, "", "SSH tunnel"},
      {{"--metrics", "192.0.2.1:9464", "--allow-remote"}, 2, "", "ssh -L 9464:127.0.0.1:9464"},
  };
  for (const auto& c : cases) {
    auto r = testing::runRelay(c.args, home);
    EXPECT_EQ(r.exit, c.exit) << c.args[0] << r.err;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    // Searched anywhere in stderr, as a warning or a usage text can come with other lines, while
    // stdout above must begin with its text.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// --version: the version, the machine it was built for and the commit, one
// line, the same in every language (scripts read it).
TEST(Cli, VersionNamesTheArchitectureAndTheCommit) {
  const auto en = testing::runRelay({"--version"}, "/nonexistent-orvane-home");
  const auto zh = testing::runRelay({"--version"}, "/nonexistent-orvane-home", "", testing::kChinese);
  ASSERT_EQ(en.exit, 0);
  EXPECT_EQ(en.out, zh.out);
  // regex_match must consume the whole output, so a second line or a missing final newline fails.
  // The commit is 7 to 40 lower-case hex digits, or the word unknown.
  static const std::regex line(R"(orvane-relay ([0-9.]+) \((amd64|arm64|armhf|i386|riscv64|ppc64el|s390x), commit ([0-9a-f]{7,40}|unknown)\)\n)");
  // The matches point into en.out, so that string must outlive them.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(en.out, m, line)) << en.out;
  EXPECT_EQ(m[1], ORVANE_VERSION_TEXT);
}

}  // namespace
}  // namespace orvane::headless
