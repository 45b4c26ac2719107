// The further checks of the rows whose fault is about how the suite handles
// its kez runs rather than about a verdict. Each reports with GoogleTest
// assertions.
#pragma once

#include "faults.hpp"

namespace suite_check {

/// The kez that never exits is gone once the suite has finished.
void check_hung_kez_gone(const Context& context);
/// The process kez left behind is gone once the suite has finished.
void check_grandchild_killed(const Context& context);
/// The helper kez left behind is gone once the suite has finished.
void check_helper_gone(const Context& context);
/// The failure context says the sentinel was too large to read.
void check_context_says_sentinel_too_large(const Context& context);
/// The failure context says the spool's query was stopped at its bound.
void check_context_says_query_stopped(const Context& context);
/// Nothing kez named reached the suite's stdout as a terminal control or a
/// line of its own.
void check_no_forged_output(const Context& context);
/// The reference NOTE gives no diff for a block of millions of lines.
void check_reference_diff_bounded(const Context& context);
/// The folder a fixture home was replaced by a link to keeps its mode and
/// its file, and the moved home went too.
void check_outside_untouched(const Context& context);
/// The failure context lists the deep tree only down to its bound.
void check_context_caps_deep_tree(const Context& context);
/// Every read-only directory left in a fixture home went with that home.
void check_leftovers_removed(const Context& context);
/// The failure context of a scenario names the failed check, and quotes kez's
/// run and stderr (a sanitizer report) and the fixture home as it was.
void check_sanitizer_report_context(const Context& context);
/// The failure context of a `got:` failure lists the pieces the block lacks.
void check_missing_pieces_context(const Context& context);
/// Each kez run got the arguments, input, version override and home that the
/// scenarios give it.
void check_record(const Context& context);

}  // namespace suite_check
