#include "cmd/capped_streambuf.hpp"

#include <algorithm>

namespace kez {

CappedStreambuf::CappedStreambuf(std::streambuf& source, std::size_t max_bytes)
    : source_(source), left_(max_bytes) {}

CappedStreambuf::int_type CappedStreambuf::underflow() {
  if (gptr() < egptr()) {
    return traits_type::to_int_type(*gptr());
  }
  if (exceeded_) {
    return traits_type::eof();
  }
  // One byte more than the limit allows is asked for: its arrival is how a
  // stream over the limit shows itself.
  const std::size_t wanted = std::min(buffer_.size(), left_ + 1);
  const std::streamsize got = source_.sgetn(buffer_.data(), static_cast<std::streamsize>(wanted));
  if (got <= 0) {
    return traits_type::eof();
  }
  if (static_cast<std::size_t>(got) > left_) {
    exceeded_ = true;
    return traits_type::eof();
  }
  left_ -= static_cast<std::size_t>(got);
  setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
  return traits_type::to_int_type(*gptr());
}

}  // namespace kez
