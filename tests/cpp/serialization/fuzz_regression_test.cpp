// link: ostrel_data
// Inputs on which the container fuzz target once failed (fuzz_regressions/), each with the
// outcome it must have now.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ostrel/data/serialization/text_serialization.h"
#include "serialization/serialization_test_support.h"

namespace ostrel::fhe {
namespace {

using test::expect_error;

struct Regression {
    const char* file;
    std::function<void(std::span<const uint8_t>)> load;
    const char* message;
};

TEST(FuzzRegressions, OnceFailingInputsAreRefused) {
    const Regression cases[] = {
        // A unit plaintext item of three one-row polynomials (checksum valid): it loaded, but the
        // plaintext save stores only polynomial 0, so saving it into its serialized_nbytes left
        // bytes that could not be loaded back.
        {"unit_plaintext_three_polynomials.bin", [](auto b) { load_unit_plaintext(b); }, "Polynomial count mismatch"},
    };
    for (const Regression& r : cases) {
        const std::vector<uint8_t> bytes =
            test::read_file(test::golden_dir().parent_path() / "fuzz_regressions" / r.file);
        ASSERT_FALSE(bytes.empty()) << r.file;
        expect_error([&] { r.load(bytes); }, r.message);
    }
}

}  // namespace
}  // namespace ostrel::fhe
