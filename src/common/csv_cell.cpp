/*
 * Builds one quoted CSV cell from outside text in two passes. The first walks the code points,
 * swaps controls for U+FFFD and puts an apostrophe before a piece that opens with a formula sign,
 * while a sign after a value start only sets a flag. The second doubles the quotes, after that
 * flag has decided on an apostrophe for the whole cell.
 */
#include "common/csv_cell.h"

#include "common/text_controls.h"

namespace orvane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool formulaStart(char32_t cp) {
  return cp == '=' || cp == '+' || cp == '-' || cp == '@' || cp == 0xFF1D || cp == 0xFF0B || cp == 0xFF0D ||
         cp == 0xFF20;
}

bool space(char32_t cp) { return cp == ' ' || cp == 0xA0 || cp == 0x3000 || (cp >= 0x2000 && cp <= 0x200A); }

bool splits(char32_t cp) { return cp == ',' || cp == ';'; }

bool startsValue(char32_t cp) { return space(cp) || cp == '|' || cp == ':' || cp == '('; }

}  // namespace

std::string csvCell(std::string_view text) {
  std::string guarded;
  guarded.reserve(text.size() + 4);
  bool pieceStart = true;   // at the cell's start or just after "," or ";", spaces aside
  std::size_t pieceAt = 0;  // where that piece begins in `guarded`
  bool afterValueStart = false;
  bool guardCell = false;
  text::forEachCodePoint(text, [&](char32_t cp, std::string_view bytes) {
    const bool control = cp == text::kInvalid || text::isControl(cp);
    if (pieceStart && space(cp)) {
      guarded += bytes;
      return;
    }
    if (!control && formulaStart(cp)) {
      // Leading spaces do not move pieceAt: in "a, =1" it stays 2, which gives "a,' =1".
      if (pieceStart) guarded.insert(guarded.begin() + static_cast<std::ptrdiff_t>(pieceAt), '\'');
      else if (afterValueStart) guardCell = true;
    }
    pieceStart = splits(cp);
    // In "a =1" the space sets this, so the "=" asks for "'a =1".
    afterValueStart = !control && startsValue(cp);
    guarded += control ? kReplacement : bytes;
    pieceAt = guarded.size();
  });
  std::string out = "\"";
  // A piece that starts the cell carries its own apostrophe already.
  if (guardCell && guarded.rfind('\'', 0) != 0) out += '\'';
  for (char c : guarded) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace orvane
