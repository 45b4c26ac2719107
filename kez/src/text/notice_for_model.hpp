#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kez {

/// How a queued notice names the changelog: the plugin's folder as the hook sees it. The model's
/// own tools never see CLAUDE_PLUGIN_ROOT, so the notice is resolved on its way out.
inline constexpr std::string_view kChangelogPlaceholder = "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md";

/// What the hook knows about a notice's plugin and the model does not. An empty member is not
/// known; the notice then keeps what it says about it as queued.
struct NoticeOrigin {
  std::string plugin_name;     ///< the manifest's "name"
  std::string changelog_path;  ///< the changelog's absolute path, UTF-8, in the system's form
};

/// Whether name can be shown as the plugin's name: 1 to 128 bytes of UTF-8 without control
/// characters, quotes or angle brackets, so it cannot break the notice's lines or tags.
bool usable_plugin_name(std::string_view name);

/// Whether path can be given to the model: absolute (a leading '/', a drive "C:\" or "C:/", or a
/// UNC "\\"), at most 4096 bytes of UTF-8 without control characters or angle brackets.
bool usable_changelog_path(std::string_view path);

/// body as the model should read it. A version-change notice gets a <plugin> line after its
/// opening tag and the plugin's name in its first sentence, and each
/// $CLAUDE_PLUGIN_ROOT/CHANGELOG.md becomes the changelog's path, each only when origin gives a
/// usable value. Any other body, and what origin does not give, is kept byte for byte.
std::string notice_for_model(std::string_view body, const NoticeOrigin& origin);

/// The bodies of one hand-over as the model reads them, in order: each resolved by
/// notice_for_model while the whole, with separator_bytes between two, stays within max_bytes;
/// a body whose resolution would not fit goes as queued (the queued bodies fit by themselves).
std::vector<std::string> blocks_for_model(const std::vector<std::string>& bodies,
                                          const NoticeOrigin& origin, std::size_t max_bytes,
                                          std::size_t separator_bytes);

}  // namespace kez
