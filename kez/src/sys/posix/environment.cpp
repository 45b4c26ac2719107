#include "sys/environment.hpp"

#include <cstdlib>

namespace kez {

// POSIX systems hand the environment over as bytes; kez takes them as UTF-8.
std::string environment_variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string user_home_folder() {
  return environment_variable("HOME");
}

std::vector<std::string_view> user_home_variables() {
  return {"HOME"};
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return {argv, argv + argc};
}

}  // namespace kez
