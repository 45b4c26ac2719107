#include "cmd/capped_streambuf.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>

namespace kez {
namespace {

constexpr std::size_t kLimit = 40000;

// Every byte value, so that a pass-through that drops, repeats or zero-fills
// a stretch shows as a mismatch rather than as the right length.
std::string content_of(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>((i * 7 + i / 251) % 256);
  }
  return text;
}

struct Passed {
  std::string text;
  bool exceeded;
  std::string left_in_source;
};

Passed pass_through(const std::string& input) {
  std::istringstream source(input);
  CappedStreambuf capped(*source.rdbuf(), kLimit);
  std::istream in(&capped);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::string left{std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>()};
  return {std::move(text), capped.exceeded(), std::move(left)};
}

TEST(capped_streambuf, passes_a_stream_within_the_limit_byte_for_byte) {
  // Around its own buffer's size (16 KiB) and the limit itself.
  for (const std::size_t size : {0, 1, 16383, 16384, 16385, 32768, 39999, 40000}) {
    const std::string input = content_of(size);
    const Passed passed = pass_through(input);
    EXPECT_EQ(passed.text, input) << size;
    EXPECT_FALSE(passed.exceeded) << size;
  }
}

TEST(capped_streambuf, ends_a_stream_over_the_limit_and_says_so) {
  for (const std::size_t size : {kLimit + 1, kLimit + 16384, 5 * kLimit}) {
    const std::string input = content_of(size);
    const Passed passed = pass_through(input);
    EXPECT_TRUE(passed.exceeded) << size;
    EXPECT_LE(passed.text.size(), kLimit) << size;
    EXPECT_EQ(passed.text, input.substr(0, passed.text.size())) << size;
    // Whatever was not passed on is either held back or still in the source,
    // for the caller to drain.
    EXPECT_EQ(input.substr(input.size() - passed.left_in_source.size()), passed.left_in_source)
        << size;
  }
}

}  // namespace
}  // namespace kez
