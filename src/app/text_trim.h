// Trimming of white space as users expect it for pasted text.
#pragma once

#include <string>
#include <string_view>

namespace orvane::app {

// Removes leading and trailing white space: ASCII spaces, tabs and line
// breaks and every other Unicode white-space character (NBSP, U+2028,
// ideographic space...). Zero-width characters are not white space.
std::string trimUnicodeSpace(std::string_view s);

}  // namespace orvane::app
