// What a test compares an operation's outcome with: the failure's text, or
// the empty text on success.
#pragma once

#include <string>

#include "common/result.h"

namespace orvane {

template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? std::string() : r.error();
}

}  // namespace orvane
