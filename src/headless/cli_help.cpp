/*
 * Builds the usage, help and version texts as strings and prints nothing itself. Command names,
 * synopses and options come from the command table, sentences from the message table in this run's
 * language. A sentence is cut by pieces() where it may break and set into lines by wrap(); row()
 * puts a name in front of such a text, and the public functions join rows, headings and synopses.
 * Widths of translated text are measured in display columns, since a Chinese character is three
 * bytes but two columns.
 */
#include "headless/cli_help.h"

#include <algorithm>

#include "headless/cli_text.h"
#include "headless/figures.h"

namespace orvane::headless {
namespace {

constexpr std::size_t kWidth = 79;
constexpr std::size_t kOptionColumn = 24;  // where an option's help starts

struct Piece {
  std::string text;
  bool spaceBefore;  // false: set right after the piece before, or on a new line
};

bool closingPunctuation(const std::string& ch) {
  static const char* const kClosing[] = {"，", "。", "、", "；", "：", "）", "！", "？", "」", "》"};
  return std::any_of(std::begin(kClosing), std::end(kClosing), [&](const char* c) { return ch == c; });
}

// `text` cut where a line may break: at spaces, and between Chinese
// characters (which need no space), never before a closing punctuation mark.
std::vector<Piece> pieces(const std::string& text) {
  std::vector<Piece> out;
  bool space = false, lastWide = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
    const std::string ch = text.substr(i, len);
    i += len;
    if (ch == " ") {
      space = true;
      continue;
    }
    const bool wide = displayWidth(ch) == 2;
    // A character joins the piece before it when no space came between and either it is closing
    // punctuation or both it and its predecessor are narrow. "用 abc，好" gives "用", "abc，" and "好":
    // the comma sticks to the word, and being wide itself it lets a break follow.
    if (!out.empty() && !space && (closingPunctuation(ch) || (!wide && !lastWide))) {
      out.back().text += ch;
    } else {
      out.push_back({ch, space});
    }
    space = false;
    lastWide = wide;
  }
  return out;
}

// `text` in lines of at most kWidth columns, each after `indent` spaces; the
// first line's indent is the caller's (`used` columns already taken).
std::string wrap(const std::string& text, std::size_t indent, std::size_t used) {
  std::string out;
  std::size_t column = used;
  bool lineStart = true;
  for (const Piece& p : pieces(text)) {
    const std::size_t width = displayWidth(p.text);
    const std::size_t gap = p.spaceBefore && !lineStart ? 1 : 0;
    // Pieces are never split. One wider than the whole line is set as it is, and the lineStart
    // test prevents a break that would only leave an empty line before it.
    if (!lineStart && column + gap + width > kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      lineStart = true;
    }
    // After a break lineStart is true, so the space that separated the two pieces is dropped
    // instead of deepening the indent.
    if (p.spaceBefore && !lineStart) {
      out += ' ';
      ++column;
    }
    out += p.text;
    column += width;
    lineStart = false;
  }
  return out + "\n";
}

// "  NAME      what it does", the text from `column` (or on the next line
// when the name is longer).
std::string row(const std::string& name, const std::string& help, std::size_t column = kOptionColumn) {
  std::string out = "  " + name;
  // At least two spaces must part name and text. With column 24 a name of up to 20 characters
  // stays on the line; "--on-pause-command PROGRAM" has 26, so its text starts on the next one.
  // Bytes are counted as columns here, which holds for the ASCII names in the table.
  if (out.size() + 2 > column) {
    out += "\n" + std::string(column, ' ');
  } else {
    out += std::string(column - out.size(), ' ');
  }
  // Both branches leave the line filled up to `column`, which is why wrap() is told that many
  // columns are used.
  return out + wrap(help, column, column);
}

std::string optionRows(const std::vector<OptionSpec>& options) {
  std::string out;
  for (const auto& o : options) out += row(o.value ? std::string(o.name) + " " + o.value : o.name, text(o.help));
  return out;
}

// "orvane-relay plan [..]", a synopsis's further lines under its first option.
std::string synopsis(const CommandSpec& c, std::size_t indent) {
  std::string head = std::string("orvane-relay ") + (*c.name ? std::string(c.name) + " " : "");
  std::string out = head;
  for (char ch : std::string(c.synopsis)) {
    out += ch;
    // Further lines are aligned under the first option: for "log" the head "orvane-relay log "
    // adds 17 columns to the indent of the lead.
    if (ch == '\n') out += std::string(indent + head.size(), ' ');
  }
  return out + "\n";
}

const char* const kProgramLine = "orvane-relay --version | --help\n";

std::string filesAndStatus() {
  // 28 is just enough for the longest path: two spaces, the 24 characters of desktop.json's path
  // and two spaces more.
  constexpr std::size_t kFileColumn = 28, kStatusColumn = 6;
  return std::string(text(Msg::HelpFiles)) + "\n" +
         row("~/.tandemix/desktop.json", text(Msg::HelpFileConfig), kFileColumn) +
         row("~/.tandemix/plan.json", text(Msg::HelpFilePlan), kFileColumn) +
         row("~/.tandemix/ledger.db", text(Msg::HelpFileLedger), kFileColumn) + "\n" +
         wrap(text(Msg::HelpService), 0, 0) + "\n" + text(Msg::HelpExitStatus) + "\n" +
         row("0", text(Msg::HelpExit0), kStatusColumn) + row("1", text(Msg::HelpExit1), kStatusColumn) +
         row("2", text(Msg::HelpExit2), kStatusColumn) + row("3", text(Msg::HelpExit3), kStatusColumn);
}

std::string seeAlso() { return "\n" + std::string(text(Msg::HelpSeeAlso)) + "\n"; }

}  // namespace

std::string usage() {
  std::string out;
  const std::string lead = text(Msg::UsageLead);
  const std::size_t leadWidth = displayWidth(lead);
  for (const auto& c : commandSpecs()) {
    // Only the first command carries the lead; the others get spaces of the same display width, so
    // all synopses line up.
    out += (out.empty() ? lead : std::string(leadWidth, ' ')) + synopsis(c, leadWidth);
  }
  return out + std::string(leadWidth, ' ') + kProgramLine;
}

std::string commandUsage(Command command) {
  const std::string lead = text(Msg::UsageLead);
  return lead + synopsis(commandSpec(command), displayWidth(lead));
}

std::string helpText() {
  std::string out = usage();
  out += "\n" + wrap(text(Msg::HelpAbout), 0, 0);
  out += "\n" + std::string(text(Msg::HelpCommands)) + "\n";
  for (const auto& c : commandSpecs()) {
    // The relay itself has an empty name and no row here; its options come under their own heading
    // below.
    if (*c.name) out += row(c.name, text(c.summary));
  }
  const CommandSpec& run = commandSpec(Command::Run);
  // wrap() leaves the first line's indent to its caller, so the two spaces it counts as used are
  // inserted afterwards.
  out += "\n" + std::string(text(Msg::HelpWithoutCommand)) + "\n" + wrap(text(run.about), 2, 2).insert(0, "  ") +
         optionRows(run.options);
  out += optionRows(programOptions());
  out += "\n" + filesAndStatus();
  return out + seeAlso();
}

std::string commandHelp(Command command) {
  const CommandSpec& c = commandSpec(command);
  // Besides Run this catches Version and Help, which have no entry in the table: commandSpec()
  // answers them with Run's.
  if (!*c.name) return helpText();
  std::string out = commandUsage(command);
  out += "\n" + wrap(text(c.about), 0, 0);
  out += "\n" + std::string(text(Msg::HelpOptions)) + "\n" + optionRows(c.options);
  return out + seeAlso();
}

// The machine the program was built for, in Debian's names.
const char* architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "armhf";
#elif defined(__i386__)
  return "i386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64el";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string versionText() {
  return std::string("orvane-relay ") + ORVANE_VERSION + " (" + architecture() + ", commit " + ORVANE_COMMIT + ")\n";
}

}  // namespace orvane::headless
