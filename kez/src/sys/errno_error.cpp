#include "sys/errno_error.hpp"

#include <cerrno>
#include <string>
#include <system_error>

namespace kez {

void throw_error(std::errc error, std::string_view what) {
  throw std::system_error(std::make_error_code(error), std::string(what));
}

void throw_errno(std::string_view what) {
  throw_errno(errno, what);
}

void throw_errno(int error, std::string_view what) {
  throw std::system_error(error, std::generic_category(), std::string(what));
}

}  // namespace kez
