#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace kez {

/// The session_id of the hook payload `kez status --payload SOURCE` names: the file SOURCE, or
/// stdin for "-", read with the bounds the hooks use. Nullopt when the payload names no session;
/// throws std::runtime_error naming the file when it cannot be read.
std::optional<std::string> session_from_payload(std::string_view source, std::istream& stdin_in);

}  // namespace kez
