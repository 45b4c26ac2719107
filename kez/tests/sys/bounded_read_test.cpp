#include "sys/bounded_read.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "test_support.hpp"

namespace kez {
namespace {

using kez::testing::TempDir;
using kez::testing::write_text;

constexpr std::size_t kLimit = 10000;

// Sizes around the points where the reader changes what it does: empty, the
// first read's room, the growth step, several regrowths, the limit itself.
struct SizeCase {
  const char* name;
  std::size_t size;
};

const SizeCase kWithinLimit[] = {
    {"empty", 0},
    {"one byte", 1},
    {"short", 21},
    {"one growth step", 4096},
    {"past one growth step", 4097},
    {"several steps", 9999},
    {"exactly the limit", kLimit},
};

// Every byte value, so that a read that drops, repeats or zero-fills a stretch
// shows as a mismatch rather than as the right length.
std::string content_of(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>((i * 7 + i / 251) % 256);
  }
  return text;
}

TEST(bounded_read, reads_a_file_of_any_size_up_to_the_limit_byte_for_byte) {
  TempDir root;
  const DirFd dir = DirFd::open_path(root.path(), false);
  for (const auto& [name, size] : kWithinLimit) {
    const std::string expected = content_of(size);
    write_text(root.path() / "file", expected);

    const auto by_path = read_file_bounded(root.path() / "file", kLimit);
    ASSERT_TRUE(by_path.has_value()) << name << ": " << by_path.error().message;
    EXPECT_EQ(*by_path, expected) << name;

    const auto by_dir = read_file_bounded(dir, "file", kLimit);
    ASSERT_TRUE(by_dir.has_value()) << name << ": " << by_dir.error().message;
    EXPECT_EQ(*by_dir, expected) << name;
  }
}

TEST(bounded_read, hands_a_file_over_in_pieces_that_make_it_up_byte_for_byte) {
  TempDir root;
  constexpr std::size_t kPiecesLimit = 40000;
  // Around the size of a piece (16 KiB), and the limit itself.
  for (const std::size_t size : {0, 1, 16383, 16384, 16385, 40000}) {
    const std::string expected = content_of(size);
    write_text(root.path() / "file", expected);
    std::string joined;
    std::size_t pieces = 0;
    const auto read =
        read_file_in_pieces(root.path() / "file", kPiecesLimit, [&](std::string_view piece) {
          EXPECT_FALSE(piece.empty());
          joined.append(piece);
          ++pieces;
        });
    ASSERT_TRUE(read.has_value()) << size << ": " << read.error().message;
    EXPECT_EQ(joined, expected) << size;
    EXPECT_EQ(pieces, (size + 16383) / 16384) << size;
  }
  write_text(root.path() / "file", content_of(kPiecesLimit + 1));
  const auto too_large =
      read_file_in_pieces(root.path() / "file", kPiecesLimit, [](std::string_view) {});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message,
            (root.path() / "file").string() + " is larger than 40000 bytes");
}

// The size checked when the file is opened is not the size read: a file that
// grows past the limit while its pieces are consumed must still fail, after
// handing over no more than the limit.
TEST(bounded_read, refuses_a_file_that_grows_past_the_limit_while_read_in_pieces) {
  TempDir root;
  constexpr std::size_t kPiecesLimit = 40000;
  const std::filesystem::path file = root.path() / "file";
  for (const std::size_t start : {std::size_t{16384}, std::size_t{39999}, kPiecesLimit}) {
    SCOPED_TRACE(start);
    write_text(file, content_of(start));
    std::size_t consumed = 0;
    bool grown = false;
    const auto read = read_file_in_pieces(file, kPiecesLimit, [&](std::string_view piece) {
      consumed += piece.size();
      if (!grown) {
        grown = true;
        std::ofstream(file, std::ios::app | std::ios::binary) << std::string(30000, 'g');
      }
    });
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().problem, FileReadProblem::TooLarge);
    EXPECT_EQ(read.error().message, file.string() + " is larger than 40000 bytes");
    EXPECT_LE(consumed, kPiecesLimit);
  }
}

TEST(bounded_read, refuses_a_file_one_byte_over_the_limit) {
  TempDir root;
  write_text(root.path() / "file", content_of(kLimit + 1));

  const auto result = read_file_bounded(root.path() / "file", kLimit);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().problem, FileReadProblem::TooLarge);
  EXPECT_EQ(result.error().message,
            (root.path() / "file").string() + " is larger than 10000 bytes");
}

TEST(bounded_read, names_what_is_wrong_with_a_path_that_is_not_a_readable_file) {
  SKIP_WITHOUT_SYMLINKS();
  TempDir root;
  const DirFd dir = DirFd::open_path(root.path(), false);
  std::filesystem::create_directory(root.path() / "folder");
  write_text(root.path() / "target", "x");
  EXPECT_TRUE(kez::testing::plant_symlink(root.path() / "target", root.path() / "link"));
  const bool has_fifo = kez::testing::make_fifo(root.path() / "fifo");
  EXPECT_EQ(has_fifo, kez::testing::kFoldersHoldFifos);

  struct Case {
    const char* name;
    FileReadProblem problem;
    std::string message;
  };
  // Named with the system's own separator, as kez names them.
  const auto at = [&root](const char* name) { return (root.path() / name).string(); };
  const Case cases[] = {
      {"missing", FileReadProblem::Missing, at("missing") + " does not exist"},
      {"folder", FileReadProblem::Unreadable,
       "cannot read " + at("folder") + ": not a regular file"},
      {"fifo", FileReadProblem::Unreadable, "cannot read " + at("fifo") + ": not a regular file"},
      {"link", FileReadProblem::Unreadable,
       "cannot read " + at("link") + ": a symlink, which kez does not follow"},
  };
  for (const auto& [name, problem, message] : cases) {
    if (std::string_view(name) == "fifo" && !has_fifo) {
      continue;  // Windows has no FIFOs in folders
    }
    const auto result = read_file_bounded(dir, name, kLimit);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().problem, problem) << name;
    EXPECT_EQ(result.error().message, message) << name;
    if (std::string_view(name) != "link") {  // a path is followed, as the caller asked
      const auto pieces = read_file_in_pieces(root.path() / name, kLimit, [](std::string_view) {});
      ASSERT_FALSE(pieces.has_value()) << name;
      EXPECT_EQ(pieces.error().problem, problem) << name;
      EXPECT_EQ(pieces.error().message, message) << name;
    }
  }
}

}  // namespace
}  // namespace kez
