// Name patterns of the command line (--record, compare's --columns and --tol).
#pragma once

#include <string_view>

namespace modelhost {

// Whether `text` matches `pattern`, in which * stands for any run of characters (none
// included) and ? for any one character; every other character stands for itself.
bool globMatch(std::string_view pattern, std::string_view text);

} // namespace modelhost
