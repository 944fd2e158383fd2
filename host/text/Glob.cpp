/*
 * Matches a text against a pattern in one loop without recursion, going back to the latest star on
 * a mismatch, so an earlier star is not revisited.
 */
#include "Glob.h"

#include <cstddef>

namespace modelhost {

bool globMatch(std::string_view pattern, std::string_view text)
{
    // Iterative matcher with one backtrack point: the last '*' seen.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t starAt = std::string_view::npos;
    std::size_t starText = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starAt = p++;
            starText = t;
        } else if (starAt != std::string_view::npos) {
            // The star takes one more character: "*b" on "ab" retries at t = 1 and matches.
            p = starAt + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

} // namespace modelhost
