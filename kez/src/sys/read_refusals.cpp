/*
 * Builds the failure side of a bounded read's result, pairing a FileReadProblem that code can
 * branch on with a finished sentence for people.
 */
#include "sys/read_refusals.hpp"

namespace kez::read_refusal {

std::unexpected<FileReadError> missing(const std::string& name) {
  return std::unexpected(FileReadError{FileReadProblem::Missing, name + " does not exist"});
}

std::unexpected<FileReadError> unreadable(const std::string& name, std::string_view why) {
  return std::unexpected(
      FileReadError{FileReadProblem::Unreadable, "cannot read " + name + ": " + std::string(why)});
}

std::unexpected<FileReadError> too_large(const std::string& name, std::size_t max_bytes) {
  return std::unexpected(FileReadError{
      FileReadProblem::TooLarge, name + " is larger than " + std::to_string(max_bytes) + " bytes"});
}

// Goes through unreadable(), so a caller sees FileReadProblem::Unreadable here and for
// not_regular() alike; just the text after the colon tells them apart.
std::unexpected<FileReadError> symlink(const std::string& name) {
  return unreadable(name, "a symlink, which kez does not follow");
}

std::unexpected<FileReadError> not_regular(const std::string& name) {
  return unreadable(name, "not a regular file");
}

}  // namespace kez::read_refusal
