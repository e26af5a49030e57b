// The check that a call fails with an exception of one type and exactly the given message, for the
// suites of every layer.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace ostrel::fhe::test {

// Runs f, expecting exception E with exactly this text.
template <class E = std::runtime_error, class F>
void expect_error(F&& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

}  // namespace ostrel::fhe::test
