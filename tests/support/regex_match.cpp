/*
 * Runs the std::regex algorithms over string views for the tests. Each call gets its compiled
 * pattern from a shared, mutex-guarded cache, and the calls that report captures copy them into a
 * RegexGroups, which therefore does not depend on the searched text.
 */
#include "tests/support/regex_match.h"

#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>

namespace TestSupport {
namespace {

// Each pattern is compiled once: tests match the same few patterns against
// thousands of lines.
const std::regex& Compiled(std::string_view pattern) {
    static std::mutex mutex;
    // std::less<> lets find take the string_view without building a string. Entries are never
    // erased and map nodes do not move, so the returned reference stays valid after the lock is
    // released.
    static std::map<std::string, std::regex, std::less<>> cache;
    const std::scoped_lock lock{mutex};
    auto it = cache.find(pattern);
    if (it == cache.end()) {
        it = cache.emplace(std::string{pattern}, std::regex{pattern.begin(), pattern.end()}).first;
    }
    return it->second;
}

// The cmatch only points into the text, so the captures are copied out. For (a)|(b) on "b", group
// 1 is empty and unmatched, group 2 is "b".
RegexGroups Groups(const std::cmatch& match) {
    std::vector<std::string> texts;
    std::vector<bool> matched;
    for (const auto& group : match) {
        texts.push_back(group.str());
        matched.push_back(group.matched);
    }
    return RegexGroups{std::move(texts), std::move(matched)};
}

// A view need not end in a null character, so the algorithms get an explicit end.
const char* End(std::string_view text) {
    return text.data() + text.size();
}

} // namespace

RegexGroups::RegexGroups(std::vector<std::string> texts, std::vector<bool> matched)
    : texts_{std::move(texts)}, matched_{std::move(matched)} {
}

const std::string& RegexGroups::operator[](std::size_t i) const {
    // Static, because the operator returns a reference that must outlive the call.
    static const std::string kUnmatched;
    return i < texts_.size() ? texts_[i] : kUnmatched;
}

bool RegexGroups::matched(std::size_t i) const {
    return i < matched_.size() && matched_[i];
}

bool RegexMatch(std::string_view text, std::string_view pattern) {
    return std::regex_match(text.data(), End(text), Compiled(pattern));
}

bool RegexMatch(std::string_view text, std::string_view pattern, RegexGroups& groups) {
    std::cmatch match;
    const bool found = std::regex_match(text.data(), End(text), match, Compiled(pattern));
    groups = found ? Groups(match) : RegexGroups{};
    return found;
}

bool RegexSearch(std::string_view text, std::string_view pattern, RegexGroups& groups) {
    std::cmatch match;
    const bool found = std::regex_search(text.data(), End(text), match, Compiled(pattern));
    groups = found ? Groups(match) : RegexGroups{};
    return found;
}

// Replacing [0-9]+ by # turns "a1b22" into "a#b#"; text between matches is copied unchanged.
std::string RegexReplace(std::string_view text, std::string_view pattern, std::string_view format) {
    std::string out;
    std::regex_replace(std::back_inserter(out), text.data(), End(text), Compiled(pattern),
                       std::string{format});
    return out;
}

} // namespace TestSupport
