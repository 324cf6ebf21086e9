/*
 * Maps enum values and errno numbers from the lower layers to entries of the message table, then
 * fills in the values that came with them. The plan and the ledger take a function to call when
 * they have something to say, so planWords and noteWords return closures that hold the language;
 * offlineText and systemText give the finished text directly. Codes without a message of their own
 * end in a general one, so some wording always comes back.
 */
#include "headless/lower_words.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/fill_in.h"
#include "headless/cli_text.h"

namespace orvane::headless {
namespace {

Msg faultMsg(lending::PlanFault f) {
  using F = lending::PlanFault;
  // No default case, so a compiler can warn when a new fault has no message. The return after the
  // switch only serves values outside the enum.
  switch (f) {
    case F::NotObject: return Msg::PlanNotObject;
    case F::NotList: return Msg::PlanNotList;
    case F::NotText: return Msg::PlanNotText;
    case F::NotSection: return Msg::PlanNotSection;
    case F::NotInteger: return Msg::PlanNotInteger;
    case F::OutOfRange: return Msg::PlanOutOfRange;
    case F::NotCount: return Msg::PlanNotCount;
    case F::HoursNotText: return Msg::PlanHoursNotText;
    case F::HoursEntry: return Msg::PlanHoursEntry;
    case F::WindowForm: return Msg::PlanWindowForm;
    case F::WindowRange: return Msg::PlanWindowRange;
    case F::WindowSame: return Msg::PlanWindowSame;
    case F::UnknownZone: return Msg::PlanUnknownZone;
    case F::TooLarge: return Msg::PlanTooLarge;
    // planWords handles this fault before it gets here, unless the values are not the expected
    // two.
    case F::System: return Msg::SysError;
    case F::Busy: return Msg::PlanBusy;
    case F::Stale: return Msg::PlanStale;
  }
  return Msg::PlanNotObject;
}

// Errors that mean the same to the user share a message, as EACCES and EPERM do. The rest fall to
// SysError.
Msg errnoMsg(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return Msg::SysNoAccess;
    case ENOENT: return Msg::SysNoEntry;
    case EROFS: return Msg::SysReadOnly;
    case ENOSPC:
    case EDQUOT: return Msg::SysNoSpace;
    case EISDIR: return Msg::SysIsFolder;
    case ENOTDIR: return Msg::SysNotFolder;
    case ELOOP: return Msg::SysLink;
    case EADDRINUSE: return Msg::SysAddressInUse;
    case EADDRNOTAVAIL: return Msg::SysAddressNotHere;
    default: return Msg::SysError;
  }
}

Msg noteMsg(ledger::NoteKind k) {
  using K = ledger::NoteKind;
  switch (k) {
    case K::NewerVersion: return Msg::LedgerNewerVersion;
    case K::MovedAside: return Msg::LedgerMovedAside;
    case K::FallsBehind: return Msg::LedgerFallsBehind;
    case K::WritesAgain: return Msg::LedgerWritesAgain;
    case K::NoLedger: return Msg::LedgerNone;
  }
  return Msg::LedgerFallsBehind;
}

// The system's failure beneath a step: its kind in words, else its own text.
std::string causeText(Lang lang, const tunnel::Offline& why) {
  using C = tunnel::Cause;
  // Only Other carries the system's own text, which is shown untranslated. None, and Other with an
  // empty text, come out as the unknown cause.
  switch (why.cause) {
    case C::Refused: return text(Msg::CauseRefused, lang);
    case C::TimedOut: return text(Msg::CauseTimedOut, lang);
    case C::NoHost: return text(Msg::CauseNoHost, lang);
    case C::Reset: return text(Msg::CauseReset, lang);
    case C::Eof: return text(Msg::CauseEof, lang);
    case C::Unreachable: return text(Msg::CauseUnreachable, lang);
    case C::Other: return why.causeText.empty() ? text(Msg::CauseUnknown, lang) : why.causeText;
    case C::None: break;
  }
  return text(Msg::CauseUnknown, lang);
}

}  // namespace

std::string offlineText(Lang lang, const tunnel::Offline& why) {
  using S = tunnel::EndStep;
  const std::string cause = causeText(lang, why);
  // The step chooses the sentence and the cause fills it. Steps that need no cause, such as
  // Stopped, ignore the one worked out above.
  switch (why.step) {
    case S::Dial: return say(lang, Msg::OfflineDial, {cause});
    case S::Tls: return say(lang, Msg::OfflineTls, {cause});
    case S::Handshake:
      // A positive status means an HTTP answer did arrive, so its number says more than the cause:
      // 502 is named as such, while 0 falls to the line below.
      if (why.httpStatus > 0) return say(lang, Msg::OfflineHandshake, {std::to_string(why.httpStatus)});
      return say(lang, Msg::OfflineHandshakeBroken, {cause});
    case S::Hello: return say(lang, Msg::OfflineHello, {cause});
    case S::Welcome: return say(lang, Msg::OfflineWelcome, {cause});
    case S::NotWelcome: return say(lang, Msg::OfflineNotWelcome, {why.text});
    case S::ClosedByPlatform: {
      // The platform's own reason, when it gave one, as it gave it.
      std::string code = std::to_string(why.closeCode);
      // Code 4001 with the text "bye" becomes "4001: bye"; without a text the code stands alone.
      if (!why.text.empty()) code += ": " + why.text;
      return say(lang, Msg::OfflineClosedByPlatform, {code});
    }
    case S::Lost: return say(lang, Msg::OfflineLost, {cause});
    case S::Silent: return say(lang, Msg::OfflineSilent, {cause});
    case S::Stopped: return text(Msg::OfflineStopped, lang);
    case S::TokenInvalid: return text(Msg::OfflineTokenInvalid, lang);
    case S::NotStarted: return text(Msg::OfflineNotStarted, lang);
    case S::Closed:
    case S::None: break;
  }
  return text(Msg::OfflineClosed, lang);
}

ledger::NoteWords noteWords(Lang lang) {
  // The language is captured by value, so the function stays valid after noteWords has returned.
  return [lang](ledger::NoteKind k, const std::vector<std::string>& values) {
    return fillIn(text(noteMsg(k), lang), values);
  };
}

std::string systemText(Lang lang, const std::string& sysText, int err) {
  // Both values are passed whichever message is chosen, so the table's wording can use the
  // system's text, the number or neither.
  return say(lang, errnoMsg(err), {sysText, std::to_string(err)});
}

lending::PlanWords planWords(Lang lang) {
  return [lang](lending::PlanFault f, const std::vector<std::string>& values) {
    // A system fault brings the system's text and then errno as decimal digits. The size check
    // guards the two indexes; with any other count the general message is filled in instead.
    // Digits that do not parse give 0, which errnoMsg treats as a general error.
    if (f == lending::PlanFault::System && values.size() == 2)
      return systemText(lang, values[0], std::atoi(values[1].c_str()));
    return fillIn(text(faultMsg(f), lang), values);
  };
}

}  // namespace orvane::headless
