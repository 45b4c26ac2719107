#include <windows.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "sys/timed_input_backend.hpp"

namespace kez::timed_input_backend {

// How each kind of standard input is waited on, and why.
//
// A pipe (the host's usual stdin) is polled: PeekNamedPipe says how much is
// there without waiting, and ReadFile then takes only that much, so it
// never blocks. Windows has no wait on an anonymous pipe opened for
// synchronous reads, and a reader thread blocked in ReadFile could not be
// stopped when the idle or total timeout ends the stream: it would outlive
// this object and write into its buffer, or hold up the process's exit.
// Polling every few milliseconds costs nothing next to a hook's run, and
// needs no state beyond what every backend keeps.
//
// A file on disk is read directly: it has its bytes and its end at once.
// The console is waited on with WaitForSingleObject, and read only once a
// whole line is there, as a POSIX terminal in line mode is: the console's
// ReadFile waits for the end of the line. Ctrl-Z at the start of a line is
// its end of input. The null device and other character devices read
// directly (NUL ends at once); a closed or invalid handle ends the stream.

namespace {

enum class InputKind { Pipe, Disk, Console, OtherDevice, None };

// Short enough that a payload arriving in pieces is not slowed noticeably.
constexpr std::chrono::milliseconds kPollInterval{5};
// The console's end-of-input key.
constexpr char kConsoleEndOfInput = '\x1a';

InputKind kind_of(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return InputKind::None;
  }
  switch (::GetFileType(handle)) {
    case FILE_TYPE_PIPE:
      return InputKind::Pipe;
    case FILE_TYPE_DISK:
      return InputKind::Disk;
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      return ::GetConsoleMode(handle, &mode) ? InputKind::Console : InputKind::OtherDevice;
    }
    default:
      // FILE_TYPE_UNKNOWN: a handle that is closed or none the reader knows.
      return InputKind::None;
  }
}

void sleep_for_at_most(std::chrono::milliseconds wait) {
  ::Sleep(static_cast<DWORD>(std::min(wait, kPollInterval).count()));
}

// Waits until a read of the pipe returns without blocking: bytes are there,
// or the writer is gone (ReadFile then reports the end).
Wait wait_for_pipe(HANDLE pipe, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      // ERROR_BROKEN_PIPE once the writer closed its end and all was read.
      return Wait::NoStream;
    }
    if (available > 0) {
      return Wait::Readable;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Wait::TimedOut;
    }
    sleep_for_at_most(left);
  }
}

// True when the console holds the Enter key of a whole line, which its
// ReadFile hands back without waiting.
bool console_has_line(HANDLE console) {
  DWORD count = 0;
  if (!::GetNumberOfConsoleInputEvents(console, &count) || count == 0) {
    return false;
  }
  std::vector<INPUT_RECORD> events(count);
  DWORD read = 0;
  if (!::PeekConsoleInputW(console, events.data(), count, &read)) {
    return false;
  }
  events.resize(read);
  return std::ranges::any_of(events, [](const INPUT_RECORD& event) {
    return event.EventType == KEY_EVENT && event.Event.KeyEvent.bKeyDown &&
           event.Event.KeyEvent.uChar.UnicodeChar == L'\r';
  });
}

Wait wait_for_console(HANDLE console, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Wait::TimedOut;
    }
    // Signalled for any input event, a key release or a mouse move too:
    // only a whole line counts, and what is not one yet is left in place.
    const DWORD waited = ::WaitForSingleObject(console, static_cast<DWORD>(left.count()));
    if (waited == WAIT_TIMEOUT) {
      return Wait::TimedOut;
    }
    if (waited != WAIT_OBJECT_0) {
      return Wait::NoStream;
    }
    if (console_has_line(console)) {
      return Wait::Readable;
    }
    sleep_for_at_most(left);
  }
}

Wait wait_for(HANDLE handle, InputKind kind, std::chrono::milliseconds wait) {
  switch (kind) {
    case InputKind::Pipe:
      return wait_for_pipe(handle, wait);
    case InputKind::Console:
      return wait_for_console(handle, wait);
    case InputKind::Disk:
    case InputKind::OtherDevice:
      return Wait::Readable;
    case InputKind::None:
      break;
  }
  return Wait::NoStream;
}

}  // namespace

Wait wait_until_readable(HANDLE input, std::chrono::milliseconds wait) {
  return wait_for(input, kind_of(input), wait);
}

Read read_available(HANDLE input, char* buffer, std::size_t size) {
  DWORD count = 0;
  if (!::ReadFile(input, buffer, static_cast<DWORD>(size), &count, nullptr) || count == 0) {
    // ERROR_BROKEN_PIPE, the end of a file, or a handle that cannot be read.
    return {.count = 0, .retry = false, .ended = true};
  }
  if (kind_of(input) == InputKind::Console) {
    const std::string_view line(buffer, count);
    const std::size_t end_of_input = line.find(kConsoleEndOfInput);
    if (end_of_input != std::string_view::npos) {
      return {.count = end_of_input, .retry = false, .ended = true};
    }
  }
  return {.count = count, .retry = false, .ended = false};
}

}  // namespace kez::timed_input_backend
