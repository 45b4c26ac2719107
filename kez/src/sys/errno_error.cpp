#include "sys/errno_error.hpp"

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace kez {
namespace {

#ifdef _WIN32
// Windows' C runtime has texts only for the codes of its own C library: it
// answers "Unknown error" for ETIMEDOUT and ELOOP, and words others its own
// way ("Improper link"). kez's messages name what went wrong in the words
// POSIX systems use, so a message reads the same wherever kez runs. The
// codes and their conditions stay the generic ones: a caller comparing a
// code with std::errc sees no difference.
constexpr std::array<std::pair<std::errc, const char*>, 9> kPosixWording{{
    {std::errc::timed_out, "Connection timed out"},
    {std::errc::too_many_symbolic_link_levels, "Too many levels of symbolic links"},
    {std::errc::cross_device_link, "Invalid cross-device link"},
    {std::errc::directory_not_empty, "Directory not empty"},
    {std::errc::broken_pipe, "Broken pipe"},
    {std::errc::no_space_on_device, "No space left on device"},
    {std::errc::too_many_files_open, "Too many open files"},
    {std::errc::not_enough_memory, "Cannot allocate memory"},
    {std::errc::io_error, "Input/output error"},
}};

class PosixWordedCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "generic"; }
  std::string message(int code) const override {
    for (const auto& [error, text] : kPosixWording) {
      if (static_cast<int>(error) == code) {
        return text;
      }
    }
    return std::generic_category().message(code);
  }
  std::error_condition default_error_condition(int code) const noexcept override {
    return {code, std::generic_category()};
  }
};

const std::error_category& error_words() {
  static const PosixWordedCategory category;
  return category;
}
#else
const std::error_category& error_words() {
  return std::generic_category();
}
#endif

}  // namespace

void throw_error(std::errc error, std::string_view what) {
  throw std::system_error(static_cast<int>(error), error_words(), std::string(what));
}

void throw_errno(std::string_view what) {
  throw_errno(errno, what);
}

void throw_errno(int error, std::string_view what) {
  throw std::system_error(error, error_words(), std::string(what));
}

}  // namespace kez
