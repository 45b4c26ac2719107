#include "cmd/status_payload.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sys/utf8_path.hpp"
#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::TempDir;

// kez keeps paths as UTF-8 text: a payload named outside ASCII must open
// the file the text names, not the one the system's narrow encoding reads
// into it (Windows' ANSI code page).
TEST(status_payload, reads_the_session_from_a_file_named_outside_ascii) {
  const TempDir dir;
  const std::string name = "payload-\xC3\xA9\xE4\xB8\xAD.json";  // payload-é中.json
  std::ofstream(dir.path() / path_from_utf8(name)) << R"({"session_id":"s-1"})";
  std::istringstream no_stdin;

  EXPECT_EQ(session_from_payload(utf8_of(dir.path() / path_from_utf8(name)), no_stdin), "s-1");
  EXPECT_THROW(session_from_payload(utf8_of(dir.path() / "missing.json"), no_stdin),
               std::runtime_error);
}

TEST(status_payload, reads_the_session_from_stdin_for_a_dash) {
  std::istringstream in(R"({"session_id":"s-2"})");
  EXPECT_EQ(session_from_payload("-", in), "s-2");
}

}  // namespace
}  // namespace kez
