// Helpers shared by the serialization suites: items over owned polynomials, byte strings of
// saves, scratch files and single-byte edits.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "data/data_test_support.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/serialization/container.h"
#include "ostrel/data/serialization/container_io.h"

namespace ostrel::fhe::test {

// A word that uses all 64 bits and differs for every (item, polynomial, row, position); the
// golden files use the same formula.
inline int64_t golden_word(uint64_t item, uint64_t poly, uint64_t row, uint64_t i) {
    return static_cast<int64_t>(((item << 40) | (poly << 32) | (row << 16) | i) * 0x9E3779B97F4A7C15ull);
}

// Polynomials an item borrows, owned by the test.
struct OwnedItem {
    RawData item;
    std::vector<std::unique_ptr<Polynomial>> polynomials;
};

// An item of `polys` polynomials of `rows` rows over N = 2^log_n, words golden_word(seed, ...).
inline OwnedItem make_item(DataType type, uint8_t log_n, DataFlags flags, uint16_t moduli_id, uint8_t level,
                           uint8_t rows, int polys, std::vector<int32_t> extra, uint64_t seed = 0) {
    OwnedItem o;
    const uint32_t n = uint32_t{1} << log_n;
    o.item.header = make_data_header(1, type, SchemePreset::P6, static_cast<uint8_t>(log_n - 1), log_n, 1);
    o.item.flags = flags;
    o.item.moduli_id = moduli_id;
    o.item.level = level;
    o.item.row_count = rows;
    o.item.coeff_count = static_cast<int32_t>(n);
    o.item.extra_ints = std::move(extra);
    for (int p = 0; p < polys; ++p) {
        auto poly = std::make_unique<Polynomial>(rows, n, flags, moduli_id);
        for (size_t r = 0; r < rows; ++r)
            for (uint32_t i = 0; i < n; ++i) poly->row(r)[i] = golden_word(seed, p, r, i);
        o.item.polynomials.push_back(poly.get());
        o.polynomials.push_back(std::move(poly));
    }
    return o;
}

// Every word of an item, polynomial after polynomial and row after row.
inline std::vector<int64_t> item_words(const RawData& item) {
    std::vector<int64_t> out;
    for (const Polynomial* p : item.polynomials)
        for (size_t r = 0; r < item.row_count; ++r) out.insert(out.end(), p->row(r), p->row(r) + item.coeff_count);
    return out;
}

inline std::vector<int64_t> expected_item_words(uint64_t seed, int polys, int rows, uint32_t n) {
    std::vector<int64_t> out;
    for (int p = 0; p < polys; ++p)
        for (int r = 0; r < rows; ++r)
            for (uint32_t i = 0; i < n; ++i) out.push_back(golden_word(seed, p, r, i));
    return out;
}

// The whole file in one read (a character at a time is slow under the sanitizers).
inline std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> out(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

inline void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A scratch directory removed with the fixture.
class ScratchDir {
public:
    ScratchDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "ostrel_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';  // parameterized tests
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The directory of the committed golden containers.
inline std::filesystem::path golden_dir() { return std::filesystem::path(__FILE__).parent_path() / "golden"; }

}  // namespace ostrel::fhe::test

namespace ostrel::fhe::test {

// The bytes of a container of `type` (written in `version`'s 5/6 form) over the given items.
inline std::vector<uint8_t> container_of(DataType type, const std::vector<const OwnedItem*>& owned,
                                         uint16_t version = 6, uint8_t log_n = 3) {
    DataHeader header = make_data_header(1, type, SchemePreset::P6, static_cast<uint8_t>(log_n - 1), log_n, 1);
    header.version = version;
    header.item_types.clear();
    std::vector<RawData> items;
    for (const OwnedItem* o : owned) {
        header.item_types.push_back(o->item.header.data_type);
        items.push_back(o->item);
    }
    std::vector<uint8_t> bytes(container_nbytes(header, items));
    save_to_bytes(bytes, header, items);
    return bytes;
}

}  // namespace ostrel::fhe::test
