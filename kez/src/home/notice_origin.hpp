#pragma once

#include "home/environment.hpp"
#include "text/notice_for_model.hpp"

namespace kez {

/// What the model needs to act on a notice of this plugin: the name in its manifest and the
/// absolute path of its changelog, both from CLAUDE_PLUGIN_ROOT. Never fails: what cannot be
/// found (no plugin root, no manifest, no "name" string) stays empty.
NoticeOrigin find_notice_origin(const HookEnvironment& env);

}  // namespace kez
