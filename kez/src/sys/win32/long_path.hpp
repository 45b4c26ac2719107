#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kez::win32 {

/// path in the form every Win32 call that takes a whole path is given: made absolute against the
/// current folder and normalised as Win32 itself does it (separators, "." and ".." taken away
/// lexically, trailing dots and spaces dropped), then prefixed \\?\ (\\?\UNC\ for a share), which
/// lifts MAX_PATH's limit of 260 characters. The prefix also turns that normalisation off, which
/// is why it is done here first. A path that carries \\?\, \\.\ or \??\ already is given as it
/// came, as is one the system cannot make absolute (the call it goes to then refuses it).
std::wstring extended_length_path(const std::filesystem::path& path);

/// path, as the system answers it in the extended form (GetFinalPathNameByHandleW), in the usual
/// one people read and kez prints and compares: \\?\C:\... as C:\..., \\?\UNC\server\... as
/// \\server\.... Any other form is given as it came.
std::filesystem::path usual_form(std::wstring_view path);

}  // namespace kez::win32
