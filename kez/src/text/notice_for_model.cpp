/*
 * Turns queued message bodies into the text the model reads, filling in the plugin's name and
 * changelog path where the body is a version-change notice and the origin's values pass the two
 * usable checks. blocks_for_model sends each body through notice_for_model and keeps the result
 * only while the whole hand-over stays within its byte limit; otherwise that body goes out as
 * queued.
 */
#include "notice_for_model.hpp"

#include "escape.hpp"

namespace kez {
namespace {

constexpr std::string_view kNoticeOpening = "<qmb-version-changelog>\n";
constexpr std::string_view kUpdatedSentence = "The plugin was updated";
constexpr std::size_t kMaxNameBytes = 128;
constexpr std::size_t kMaxPathBytes = 4096;

// Printable UTF-8 (escaping would change nothing) without the characters
// that could end a tag or a quoted name early.
bool plain_text(std::string_view text, std::string_view forbidden) {
  return text.find_first_of(forbidden) == std::string_view::npos &&
         escape_for_terminal(text) == text;
}

bool is_drive_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_absolute(std::string_view path) {
  if (path.starts_with('/') || path.starts_with(R"(\\)")) {
    return true;
  }
  // The separator is required: "C:notes" has a drive but is relative to that drive's current
  // folder. The size test comes first so that the three index reads stay in range.
  return path.size() >= 3 && is_drive_letter(path[0]) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains from is not
  // expanded again. from must not be empty, as it would match after every insertion and the loop
  // would not end.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

bool usable_plugin_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && plain_text(name, "<>\"`");
}

bool usable_changelog_path(std::string_view path) {
  return path.size() <= kMaxPathBytes && is_absolute(path) && plain_text(path, "<>");
}

std::string notice_for_model(std::string_view body, const NoticeOrigin& origin) {
  std::string notice(body);
  if (!body.starts_with(kNoticeOpening)) {
    return notice;
  }
  // The path goes in before the name, so a plugin name that happens to contain the placeholder is
  // left as it is.
  if (usable_changelog_path(origin.changelog_path)) {
    replace_all(notice, kChangelogPlaceholder, origin.changelog_path);
  }
  if (usable_plugin_name(origin.plugin_name)) {
    // Searched before the <plugin> line is inserted: a plugin named "The plugin was updated" would
    // otherwise be matched inside its own tag.
    const std::size_t sentence = notice.find(kUpdatedSentence);
    if (sentence != std::string::npos) {
      notice.replace(sentence, kUpdatedSentence.size(),
                     "The plugin \"" + origin.plugin_name + "\" was updated");
    }
    // Both edits above fall behind the opening tag, so its length is still the right offset.
    notice.insert(kNoticeOpening.size(), "<plugin>" + origin.plugin_name + "</plugin>\n");
  }
  return notice;
}

std::vector<std::string> blocks_for_model(const std::vector<std::string>& bodies,
                                          const NoticeOrigin& origin, std::size_t max_bytes,
                                          std::size_t separator_bytes) {
  // What the bodies still to come take as queued: each block may only grow
  // into what is left beyond them.
  std::size_t queued = 0;
  for (const std::string& body : bodies) {
    queued += body.size();
  }
  if (!bodies.empty()) {
    queued += separator_bytes * (bodies.size() - 1);
  }
  std::vector<std::string> blocks;
  blocks.reserve(bodies.size());
  // Starting from the full queued size reserves room for later bodies. With two 100-byte bodies, a
  // 2-byte separator and a limit of 210, used starts at 202; a first block growing by 8 fits
  // exactly, and a second growing by 5 goes as queued.
  std::size_t used = queued;
  for (const std::string& body : bodies) {
    std::string resolved = notice_for_model(body, origin);
    // The sizes are unsigned, so a block that became shorter counts as zero growth instead of
    // wrapping; the bytes it saves are not passed on to later blocks.
    const std::size_t grown = resolved.size() > body.size() ? resolved.size() - body.size() : 0;
    if (used + grown <= max_bytes) {
      used += grown;
      blocks.push_back(std::move(resolved));
    } else {
      blocks.push_back(body);
    }
  }
  return blocks;
}

}  // namespace kez
