// The "vfilters" text in the filter-graph syntax of today's libraries.
#pragma once

#include <string>
#include <string_view>

namespace kelvaro {

// Rewrites the positional arguments of every "crop" filter from the old
// order x:y:w:h (a missing or 0 width or height meaning the rest of the
// picture) to named ones, w=..:h=..:x=..:y=.., since the same positions now
// mean w:h:x:y and an absent x or y now centres the area. Filters with
// named arguments, other filters, labels, quoting and spacing are kept as
// they are.
std::string RewriteOldFilterArguments(std::string_view graph);

}  // namespace kelvaro
