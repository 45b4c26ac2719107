/*
 * Checks that a stream buffer over a raw handle ends a read by itself: at the end of input, after
 * too long a silence, or once its total time is spent. The tests give it a handle with an idle
 * limit and then a total limit, and drain it through read_all. timed_out() afterwards tells a
 * limit from a real end. A limit that should not fire is set to 10s, far longer than the test
 * needs.
 */
#include "sys/timed_input.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <istream>
#include <iterator>
#include <string>
#include <thread>

#include "platform_support.hpp"
#include "sys/unique_fd.hpp"
#include "test_support.hpp"

namespace kez {
namespace {

using namespace std::chrono_literals;

// Owns both ends, so a test can close one early with reset() and the other closes when the Pipe
// goes out of scope.
struct Pipe {
  Pipe() {
#ifdef _WIN32
    HANDLE read_handle = nullptr;
    HANDLE write_handle = nullptr;
    if (!::CreatePipe(&read_handle, &write_handle, nullptr, 0)) {
      throw std::runtime_error("pipe failed");
    }
    read_end.reset(read_handle);
    write_end.reset(write_handle);
#else
    int fds[2];
    if (testing::make_cloexec_pipe(fds) != 0) {
      throw std::runtime_error("pipe failed");
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
#endif
  }
  // Returns void because gtest's ASSERT macros need it; a failed one leaves only this function,
  // and the calling test runs on. A short write counts as a failure too.
  void write(std::string_view text) const {
#ifdef _WIN32
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(write_end.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                            nullptr));
    ASSERT_EQ(written, text.size());
#else
    ASSERT_EQ(::write(write_end.get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
#endif
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

// Blocks until the buffer reports its end, which looks the same here for a real end and a limit.
// The raw iterators keep whitespace, which formatted extraction would skip.
std::string read_all(TimedFdStreambuf& buffer) {
  std::istream in(&buffer);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(timed_input, reads_to_the_end_of_a_closed_stream) {
  Pipe pipe;
  pipe.write(R"({"session_id":"s"})");
  // With no writer left, the reader gets the buffered bytes and then end of file; left open, the
  // pipe would only fall silent.
  pipe.write_end.reset();
  TimedFdStreambuf buffer(pipe.read_end.get(), 10s, 10s);

  EXPECT_EQ(read_all(buffer), "{\"session_id\":\"s\"}");
  EXPECT_FALSE(buffer.timed_out());
}

TEST(timed_input, ends_a_stream_left_open_after_the_idle_timeout) {
  Pipe pipe;
  pipe.write("partial");
  TimedFdStreambuf buffer(pipe.read_end.get(), 50ms, 10s);

  EXPECT_EQ(read_all(buffer), "partial");
  EXPECT_TRUE(buffer.timed_out());
}

// A byte about every 5ms keeps the silence far below the 10s idle limit, so only the 100ms total
// can end the read.
TEST(timed_input, ends_a_trickling_stream_at_the_total_timeout) {
  Pipe pipe;
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    while (!stop) {
      pipe.write("x");
      std::this_thread::sleep_for(5ms);
    }
  });
  TimedFdStreambuf buffer(pipe.read_end.get(), 10s, 100ms);

  const std::string text = read_all(buffer);
  stop = true;
  // The writer uses pipe and stop by reference, so it must finish before they are destroyed.
  writer.join();

  // How many bytes arrive depends on scheduling, so only their presence and content are checked.
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
  EXPECT_TRUE(buffer.timed_out());
}

TEST(timed_input, treats_a_closed_descriptor_as_an_empty_stream) {
  NativeHandleValue closed = no_native_handle();
  {
    // Leaving this scope closes both ends, so closed keeps a handle value that is no longer open.
    Pipe pipe;
    closed = pipe.read_end.get();
  }
  TimedFdStreambuf buffer(closed, 10s, 10s);
  EXPECT_EQ(read_all(buffer), "");
}

// A hook run by hand has a terminal or /dev/null for stdin, and some
// systems' poll refuses devices: both must read like any stream.
TEST(timed_input, reads_dev_null_as_an_empty_stream_at_once) {
#ifdef _WIN32
  const UniqueFd null(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
#else
  const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
#endif
  ASSERT_TRUE(null);
  TimedFdStreambuf buffer(null.get(), 10s, 10s);

  EXPECT_EQ(read_all(buffer), "");
  EXPECT_FALSE(buffer.timed_out());
}

#ifdef _WIN32
// A file on disk has all its bytes and its end at once.
TEST(timed_input, reads_a_file_to_its_end_at_once) {
  const testing::TempDir dir;
  testing::write_text(dir.path() / "payload", R"({"session_id":"s"})");
  const UniqueFd file(::CreateFileW((dir.path() / "payload").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file);
  TimedFdStreambuf buffer(file.get(), 10s, 10s);

  EXPECT_EQ(read_all(buffer), "{\"session_id\":\"s\"}");
  EXPECT_FALSE(buffer.timed_out());
}

TEST(timed_input, reads_what_is_typed_at_a_terminal_up_to_end_of_file) {
  GTEST_SKIP() << "a console's input is key events typed into a console of the test's own, which"
                  " wine's test runs have none of";
}
#else
TEST(timed_input, reads_what_is_typed_at_a_terminal_up_to_end_of_file) {
  // A pseudo-terminal pair: what is written to the controller arrives at the terminal as typed
  // input. grantpt and unlockpt must come before the terminal side is opened.
  const UniqueFd controller(::posix_openpt(O_RDWR | O_NOCTTY));
  ASSERT_TRUE(controller);
  ASSERT_EQ(::grantpt(controller.get()), 0);
  ASSERT_EQ(::unlockpt(controller.get()), 0);
  const UniqueFd terminal(::open(::ptsname(controller.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal);
  // A line, then end of file (Ctrl-D at the start of a line).
  const std::string typed = "{\"session_id\":\"s\"}\n\x04";
  ASSERT_EQ(::write(controller.get(), typed.data(), typed.size()),
            static_cast<ssize_t>(typed.size()));
  TimedFdStreambuf buffer(terminal.get(), 10s, 10s);

  // The newline is part of the line, while the terminal consumes the Ctrl-D byte.
  EXPECT_EQ(read_all(buffer), "{\"session_id\":\"s\"}\n");
  EXPECT_FALSE(buffer.timed_out());
}

#endif

}  // namespace
}  // namespace kez
