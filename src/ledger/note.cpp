/*
 * Turns a note's kind and raw values into a line of text. The kind picks an English phrase and
 * fillIn puts the values into it; sayNote takes the wording as a parameter, so a face can pass its
 * own.
 */
#include "ledger/note.h"

#include "common/fill_in.h"

namespace orvane::ledger {
namespace {

const char* logPhrase(NoteKind k) {
  switch (k) {
    case NoteKind::NewerVersion:
      return "ledger {1} was written by a newer version of Orvane (schema {2}, this version knows {3}); it is open "
             "read-only and left as it is, so nothing relayed now is recorded";
    case NoteKind::MovedAside: return "ledger {1} could not be read ({2}); moved aside to {3}, a new ledger begins";
    case NoteKind::FallsBehind:
      return "ledger falls behind ({1}); relaying goes on, records beyond the queue are dropped";
    case NoteKind::WritesAgain: return "ledger writes again; {1} records dropped so far";
    case NoteKind::NoLedger: return "{1}; relaying without a ledger, counting from now";
  }
  return "";
}

}  // namespace

// Built on the first call, which the language makes thread-safe for a local static, and the
// returned reference stays valid for later calls.
const NoteWords& logWords() {
  static const NoteWords words = [](NoteKind k, const std::vector<std::string>& values) {
    return fillIn(logPhrase(k), values);
  };
  return words;
}

std::string sayNote(const Note& n, const NoteWords& words) { return words(n.kind, n.values); }

}  // namespace orvane::ledger
