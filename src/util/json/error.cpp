/*
 * Builds the text of a read error, leaving out a position whose line is 0.
 */
#include "util/json/error.hpp"

namespace kavo::util {

std::string JsonReadError::display() const {
  if (!placed()) return message_;
  return message_ + " at line " + std::to_string(position_.line) + " column " +
         std::to_string(position_.column);
}

}  // namespace kavo::util
