// The calls the page may make, one row each: the name, how many (text)
// arguments it takes, whether it may wait long, and the operation that
// answers it. A name missing from the table is not callable.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "app/controller.h"
#include "page/arguments.h"

namespace orvane::page {

enum class Face {
  Window,   // the app's own window: the console link opens in the desktop's browser
  Browser,  // the relay's dashboard in a browser: the console link is the reply's data
};

struct Call {
  std::string_view name;
  std::size_t arity = 0;
  // Waits on the platform with no overall time limit (sign-in, the console
  // link). Transports run such calls apart from the workers that answer
  // status, pause and quit, so these can never take them all.
  bool slow = false;
  // Runs the controller's operation and answers the reply object, without
  // the line feed. Null: on the list, with no operation behind it.
  std::string (*run)(app::App&, Face, const Args&) = nullptr;
};

// Every row, in no particular order.
std::span<const Call> callTable();

// The row named `name` exactly (letter case counts), or null.
const Call* findCall(std::string_view name);

}  // namespace orvane::page
