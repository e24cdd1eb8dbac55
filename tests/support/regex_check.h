/*
 * Wraps the two RegexMatch forms as gtest assertion results; both pass their outcome to one helper
 * that words the failure.
 */
#pragma once
// RegexMatch as a check, EXPECT_TRUE(MatchesRegex(text, pattern)): its
// failure shows the text and the pattern.
#include <gtest/gtest.h>

#include <string_view>

#include "tests/support/regex_match.h"

namespace TestSupport {

namespace Detail {
// Takes the finished outcome, so the message is built only on a failure and no pattern is matched
// twice.
inline testing::AssertionResult Checked(bool matched, std::string_view text,
                                        std::string_view pattern) {
    if (matched) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "the text \"" << text << "\"\ndoes not match the pattern \"" << pattern << "\"";
}
} // namespace Detail

inline testing::AssertionResult MatchesRegex(std::string_view text, std::string_view pattern) {
    return Detail::Checked(RegexMatch(text, pattern), text, pattern);
}

// groups is overwritten either way: after a failure it holds no captures.
inline testing::AssertionResult MatchesRegex(std::string_view text, std::string_view pattern,
                                             RegexGroups& groups) {
    return Detail::Checked(RegexMatch(text, pattern, groups), text, pattern);
}

} // namespace TestSupport
