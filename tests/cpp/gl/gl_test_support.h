// Small GL configurations shared by the GL suites; each context is built once per test binary.
#pragma once

#include "ostrel/gl/morvo_context.h"

namespace ostrel::fhe::gl_test {

// Shape (4, 4, 4): w = 8, p = 5 under the small-ring preset.
inline MorvoConfig config_p5() {
    MorvoConfig c;
    c.scheme_preset = SchemePreset::P14;
    c.log_width = 3;
    c.log_depth_count = 2;
    return c;
}

// Shape (16, 16, 16): w = 32, p = 17 under preset 26.
inline MorvoConfig config_p17() {
    MorvoConfig c;
    c.scheme_preset = SchemePreset::P26;
    c.log_width = 5;
    c.log_depth_count = 4;
    return c;
}

// w = 4, h = 2, p = 257 under preset 26: the smallest height.
inline MorvoConfig config_h2() {
    MorvoConfig c;
    c.scheme_preset = SchemePreset::P26;
    c.log_width = 2;
    c.log_depth_count = 8;
    return c;
}

inline const MorvoContext& context_p5() {
    static const MorvoContext c(config_p5());
    return c;
}
inline const MorvoContext& context_p17() {
    static const MorvoContext c(config_p17());
    return c;
}
inline const MorvoContext& context_default() {
    static const MorvoContext c{MorvoConfig{}};
    return c;
}

}  // namespace ostrel::fhe::gl_test
