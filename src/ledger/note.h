// What the ledger has to say about its file, as a value: the kind of note and
// its raw values (paths, counts, the database's own reason). Each face words
// it in its own language; logWords() is the log's. Pure; any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvane::ledger {

// "{1}", "{2}"... stand for the values each kind comes with.
enum class NoteKind {
  NewerVersion,  // {1}: the file, {2}: its schema, {3}: the schema this version knows
  MovedAside,    // {1}: the file, {2}: why it does not read, {3}: where it went
  FallsBehind,   // {1}: why the last write failed
  WritesAgain,   // {1}: records dropped so far
  NoLedger,      // {1}: why it could not be opened
};

struct Note {
  NoteKind kind = NoteKind::FallsBehind;
  std::vector<std::string> values;
};

using NoteWords = std::function<std::string(NoteKind, const std::vector<std::string>&)>;
// The words of a log line.
const NoteWords& logWords();

std::string sayNote(const Note& n, const NoteWords& words = logWords());

}  // namespace orvane::ledger
