#pragma once

#include <array>
#include <cstddef>
#include <streambuf>

namespace kez {

/// Passes on at most max_bytes of another stream and then ends; exceeded()
/// tells a stream that had more from one that ended within the limit. The
/// bytes past the limit stay in the source, for the caller to drain.
class CappedStreambuf : public std::streambuf {
 public:
  /// Does not take ownership of source, which must outlive this.
  CappedStreambuf(std::streambuf& source, std::size_t max_bytes);
  CappedStreambuf(const CappedStreambuf&) = delete;
  CappedStreambuf& operator=(const CappedStreambuf&) = delete;

  /// True once the source turned out to hold more than max_bytes.
  bool exceeded() const { return exceeded_; }

 protected:
  int_type underflow() override;

 private:
  std::streambuf& source_;
  std::size_t left_;
  bool exceeded_ = false;
  // Left uninitialised: only what the source delivers is ever read back.
  std::array<char, std::size_t{16} * 1024> buffer_;
};

}  // namespace kez
