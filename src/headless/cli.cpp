/*
 * Parses the command line into a Cli value or one error text. parseCli walks the words, handing
 * each long option to readOption, which may also consume the next word as its value. Options
 * before the command word are looked up among those of all commands, then checked against the
 * chosen command after the walk. Log and Plan end the walk early and get their words as typed in
 * rest; otherwise the options fill the Cli fields.
 */
#include "headless/cli.h"

#include <algorithm>
#include <string_view>

#include "headless/cli_text.h"

namespace orvane::headless {
namespace {

const OptionSpec* findOption(std::string_view name, const std::vector<OptionSpec>& specs) {
  for (const auto& s : specs) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// Every command's options, each name once: what may stand before the command
// word (the word then says whether it applies).
const std::vector<OptionSpec>& anyCommandOptions() {
  static const std::vector<OptionSpec> all = [] {
    std::vector<OptionSpec> out;
    for (const auto& c : commandSpecs()) {
      for (const auto& o : c.options) {
        // The first spec with a name wins, so it decides whether the option takes a value while
        // the command is still unknown.
        if (!findOption(o.name, out)) out.push_back(o);
      }
    }
    return out;
  }();
  return all;
}

bool isHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

// On return i is at the last word used, so the caller's own ++i moves past the option. The result
// points into specs, which must outlive it.
Result<GivenOption> readOption(const std::vector<std::string>& args, std::size_t& i,
                               const std::vector<OptionSpec>& specs) {
  std::string_view arg = args[i];
  std::string_view name = arg;
  std::optional<std::string> value;
  if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string_view::npos) {
    name = arg.substr(0, eq);
    value = std::string(arg.substr(eq + 1));
  }
  const OptionSpec* spec = findOption(name, specs);
  if (!spec) return fail(say(Msg::ErrUnexpected, {std::string(name)}));
  if (!spec->value) {
    // Tests for a value, not for text: a flag typed as "--x=" holds an empty value and is refused
    // too.
    if (value) return fail(say(Msg::ErrTakesNoValue, {std::string(name)}));
    return GivenOption{spec, ""};
  }
  if (!value) {
    if (i + 1 >= args.size()) return fail(say(Msg::ErrNeedsValue, {std::string(name)}));
    value = args[++i];  // whatever it looks like: "--daily-tokens -5" is refused for its value
  }
  if (value->empty()) return fail(say(Msg::ErrNeedsValue, {std::string(name)}));
  return GivenOption{spec, *value};
}

Result<std::vector<GivenOption>> parseOptions(const std::vector<std::string>& args,
                                              const std::vector<OptionSpec>& specs) {
  std::vector<GivenOption> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto option = readOption(args, i, specs);
    if (!option) return fail(option.error());
    out.push_back(*option);
  }
  return out;
}

Result<Cli> parseCli(int argc, const char* const* argv) {
  // Skips the program name; min keeps the range empty when argc is 0.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  Cli cli;
  const CommandSpec* command = nullptr;
  std::vector<GivenOption> given;
  std::vector<std::string> givenWords;  // as typed, for the commands that read their own
  std::vector<std::string> after;       // log, plan: everything after the command word
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns at once, so later words go unchecked. A help word consumed as an option's value does
    // not get here.
    if (isHelp(arg)) {
      cli.command = Command::Help;
      if (command) cli.helpFor = command->command;
      return cli;
    }
    if (arg == "--version") {
      cli.command = Command::Version;
      return cli;
    }
    // A bare "--" fails the size test and is looked up as a command word.
    if (arg.size() > 2 && arg.rfind("--", 0) == 0) {
      const std::size_t first = i;
      auto option = readOption(args, i, anyCommandOptions());
      if (!option) return fail(option.error());
      given.push_back(*option);
      // Copies one word for "--x=v" and two for "--x v", where readOption has moved i.
      givenWords.insert(givenWords.end(), args.begin() + static_cast<std::ptrdiff_t>(first),
                        args.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      continue;
    }
    if (command) return fail(say(Msg::ErrUnexpected, {arg}));
    command = findCommand(arg);
    if (!command) return fail(say(Msg::ErrUnknownCommand, {arg}));
    if (command->command == Command::Log || command->command == Command::Plan) {
      after.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (std::any_of(after.begin(), after.end(), isHelp)) {
        cli.command = Command::Help;
        cli.helpFor = command->command;
        return cli;
      }
      break;
    }
  }
  const CommandSpec& spec = command ? *command : commandSpec(Command::Run);
  cli.command = spec.command;
  for (const auto& [option, value] : given) {
    // Compared by name, as the given specs are copies held by anyCommandOptions, with addresses of
    // their own.
    if (!findOption(option->name, spec.options)) {
      return fail(*spec.name ? say(Msg::ErrNotFor, {option->name, spec.name}) : say(Msg::ErrNotForRelay, {option->name}));
    }
  }
  if (cli.command == Command::Log || cli.command == Command::Plan) {
    cli.rest = std::move(givenWords);
    cli.rest.insert(cli.rest.end(), after.begin(), after.end());
    return cli;
  }
  // A repeated option overwrites the earlier value, except --on-pause-arg, which collects its
  // values in order.
  for (const auto& [option, value] : given) {
    const std::string_view name = option->name;
    if (name == "--config") cli.config = value;
    if (name == "--server") cli.server = value;
    if (name == "--json") cli.json = true;
    if (name == "--ui") cli.ui = value;
    if (name == "--metrics") cli.metrics = value;
    if (name == "--allow-remote") cli.allowRemote = true;
    if (name == "--on-pause-command") cli.onPause = value;
    if (name == "--on-pause-arg") cli.onPauseArgs.push_back(value);
  }
  // Checked after the loop, so the argument may be typed before its command.
  if (!cli.onPauseArgs.empty() && !cli.onPause) return fail(text(Msg::HookArgWithoutCommand));
  return cli;
}

}  // namespace orvane::headless
