#pragma once
// Regular expressions for tests, compiled in one unit: <regex> costs each
// unit that instantiates it seconds of compile time. Patterns use
// std::regex's default (ECMAScript) grammar, and std::regex_match,
// std::regex_search and std::regex_replace do the work, so a pattern means
// here what it means there. The checks are in regex_check.h.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace TestSupport {

// The captures of the last match, as std::smatch holds them: [0] is the
// whole match. A group that took no part in the match, or one past the end
// (after a failed match, every group), reads as unmatched and empty.
class RegexGroups {
public:
    RegexGroups() = default;
    RegexGroups(std::vector<std::string> texts, std::vector<bool> matched);

    const std::string& operator[](std::size_t i) const;
    bool matched(std::size_t i) const;
    std::size_t size() const { return texts_.size(); }

private:
    std::vector<std::string> texts_;
    std::vector<bool> matched_;
};

// Whether pattern matches all of text (std::regex_match).
bool RegexMatch(std::string_view text, std::string_view pattern);
bool RegexMatch(std::string_view text, std::string_view pattern, RegexGroups& groups);

// Whether pattern matches somewhere in text (std::regex_search).
bool RegexSearch(std::string_view text, std::string_view pattern, RegexGroups& groups);

// text with every match of pattern replaced by format (std::regex_replace).
std::string RegexReplace(std::string_view text, std::string_view pattern, std::string_view format);

} // namespace TestSupport
