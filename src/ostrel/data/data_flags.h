// DataFlags: the 16-bit word that records in which form the polynomials of an object are
// (NTT form, rescaled, multiparty, GL transform forms, ...), with its bit operations and tests.
#pragma once

#include <cstdint>

namespace ostrel::fhe {

using DataFlags = uint16_t;

// Bit values of the flag word. Bits 7 and 13-15 are never set or tested.
namespace data_flag {
inline constexpr DataFlags complex = 0x0001;
inline constexpr DataFlags ntt = 0x0002;
inline constexpr DataFlags rescaled = 0x0004;
inline constexpr DataFlags sparse = 0x0008;
inline constexpr DataFlags multiparty = 0x0010;
inline constexpr DataFlags extended = 0x0020;  // rows include the special primes
inline constexpr DataFlags light = 0x0040;
inline constexpr DataFlags ntt_2d = 0x0100;
inline constexpr DataFlags ntt_3d = 0x0200;
inline constexpr DataFlags ntt_4d = 0x0400;
inline constexpr DataFlags gl_key_form = 0x0800;
inline constexpr DataFlags multiplied = 0x1000;  // a product whose rescale is pending
}  // namespace data_flag

constexpr DataFlags flags_not(DataFlags a) { return static_cast<DataFlags>(~a); }
constexpr DataFlags flags_or(DataFlags a, DataFlags b) { return static_cast<DataFlags>(a | b); }
constexpr DataFlags flags_and(DataFlags a, DataFlags b) { return static_cast<DataFlags>(a & b); }

constexpr DataFlags& flags_or_assign(DataFlags& word, DataFlags value) {
    word = static_cast<DataFlags>(word | value);
    return word;
}

constexpr DataFlags& flags_and_assign(DataFlags& word, DataFlags value) {
    word = static_cast<DataFlags>(word & value);
    return word;
}

// Bit tests: 0 or 1 for one bit of the low 16 bits of the argument; wider arguments are truncated.
constexpr int flag_bit(uint32_t word, int bit) { return static_cast<int>((word & 0xFFFFu) >> bit) & 1; }
constexpr int is_complex(uint32_t word) { return flag_bit(word, 0); }
constexpr int is_ntt(uint32_t word) { return flag_bit(word, 1); }
constexpr int is_rescaled(uint32_t word) { return flag_bit(word, 2); }
constexpr int is_sparse(uint32_t word) { return flag_bit(word, 3); }
constexpr int is_multiparty(uint32_t word) { return flag_bit(word, 4); }
constexpr int is_extended(uint32_t word) { return flag_bit(word, 5); }
constexpr int is_light(uint32_t word) { return flag_bit(word, 6); }
constexpr int is_ntt_2d(uint32_t word) { return flag_bit(word, 8); }
constexpr int is_ntt_3d(uint32_t word) { return flag_bit(word, 9); }
constexpr int is_ntt_4d(uint32_t word) { return flag_bit(word, 10); }
constexpr int is_gl_key_form(uint32_t word) { return flag_bit(word, 11); }
constexpr int is_multiplied(uint32_t word) { return flag_bit(word, 12); }

}  // namespace ostrel::fhe
