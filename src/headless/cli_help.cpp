#include "headless/cli_help.h"

#include <algorithm>

namespace orvane::headless {
namespace {

constexpr std::size_t kWidth = 79;
constexpr std::size_t kOptionColumn = 24;  // where an option's help starts

// `text` in lines of at most kWidth, each after `indent` spaces; the first
// line's indent is the caller's (`used` columns already taken).
std::string wrap(const std::string& text, std::size_t indent, std::size_t used) {
  std::string out;
  std::size_t column = used;
  std::size_t at = 0;
  bool lineStart = true;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    if (!lineStart && column + 1 + word.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      lineStart = true;
    }
    if (!lineStart) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineStart = false;
  }
  return out + "\n";
}

// "  NAME      what it does", the text from `column` (or on the next line
// when the name is longer).
std::string row(const std::string& name, const std::string& help, std::size_t column = kOptionColumn) {
  std::string out = "  " + name;
  if (out.size() + 2 > column) {
    out += "\n" + std::string(column, ' ');
  } else {
    out += std::string(column - out.size(), ' ');
  }
  return out + wrap(help, column, column);
}

std::string optionRows(const std::vector<OptionSpec>& options) {
  std::string out;
  for (const auto& o : options) out += row(o.value ? std::string(o.name) + " " + o.value : o.name, o.help);
  return out;
}

// "orvane-relay plan [..]", a synopsis's further lines under its first option.
std::string synopsis(const CommandSpec& c, std::size_t indent) {
  std::string head = std::string("orvane-relay ") + (*c.name ? std::string(c.name) + " " : "");
  std::string out = head;
  for (char ch : std::string(c.synopsis)) {
    out += ch;
    if (ch == '\n') out += std::string(indent + head.size(), ' ');
  }
  return out + "\n";
}

const char* const kProgramLine = "orvane-relay --version | --help\n";

std::string filesAndStatus() {
  constexpr std::size_t kFileColumn = 28, kStatusColumn = 6;
  return "Files (the plan and the ledger live beside the configuration):\n" +
         row("~/.tandemix/desktop.json", "the configuration, mode 0600; --config names another", kFileColumn) +
         row("~/.tandemix/plan.json", "the lending plan (plan)", kFileColumn) +
         row("~/.tandemix/ledger.db", "the requests relayed (log)", kFileColumn) +
         "\nAs a service: systemctl --user enable --now orvane-relay; the template\n"
         "orvane-relay@NAME.service runs with ~/.tandemix/NAME.json.\n"
         "\nExit status:\n" +
         row("0", "done; the relay was stopped (SIGINT, SIGTERM or the dashboard's quit)", kStatusColumn) +
         row("1", "a command failed; its reason is on stderr", kStatusColumn) +
         row("2", "the command line, the configuration or a listening address is unusable", kStatusColumn) +
         row("3", "the platform rejected the agent token: sign in again (login)", kStatusColumn);
}

const char* const kSeeAlso = "\nSee orvane-relay(1) for more: man orvane-relay\n";

}  // namespace

std::string usage() {
  std::string out;
  const std::string lead = "usage: ";
  for (const auto& c : commandSpecs()) {
    out += (out.empty() ? lead : std::string(lead.size(), ' ')) + synopsis(c, lead.size());
  }
  return out + std::string(lead.size(), ' ') + kProgramLine;
}

std::string commandUsage(Command command) {
  const std::string lead = "usage: ";
  return lead + synopsis(commandSpec(command), lead.size());
}

std::string helpText() {
  std::string out = usage();
  out += "\n" + wrap("Lends this account's provider capacity to Tandemix marketplace buyers through one tunnel to "
                     "the platform; the provider key stays on this machine. Set up with login and set-key, then "
                     "run without a command.",
                     0, 0);
  out += "\nCommands:\n";
  for (const auto& c : commandSpecs()) {
    if (*c.name) out += row(c.name, c.summary);
  }
  const CommandSpec& run = commandSpec(Command::Run);
  out += "\nWithout a command:\n" + wrap(run.about, 2, 2).insert(0, "  ") + optionRows(run.options);
  out += optionRows(programOptions());
  out += "\n" + filesAndStatus();
  return out + kSeeAlso;
}

std::string commandHelp(Command command) {
  const CommandSpec& c = commandSpec(command);
  if (!*c.name) return helpText();
  std::string out = commandUsage(command);
  out += "\n" + wrap(c.about, 0, 0);
  out += "\nOptions:\n" + optionRows(c.options);
  return out + kSeeAlso;
}

std::string versionText() { return std::string("orvane-relay ") + ORVANE_VERSION + "\n"; }

}  // namespace orvane::headless
