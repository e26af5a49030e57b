/*
 * Reads and writes the container format: a header with the item types and extra ints, then one
 * record per item with fixed fields, polynomial words and extra ints. read_container takes the
 * header first, whose version selects the record layout, and reads the records in order up to the
 * exact end of the source. Counts from the source are compared with its size before memory is
 * taken for them. For writing, container_nbytes has to accept the items first, because
 * write_file_header and write_item narrow the counts without testing them. Words are summed for
 * the checksum as they are moved, except in the stream writer.
 */
#include "ostrel/data/serialization/container.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "ostrel/data/polynomial.h"
#include "ostrel/params/prime_chain.h"

namespace ostrel::fhe {

// Words and ints are copied between rows and bytes as they lie in memory.
static_assert(std::endian::native == std::endian::little, "the container is little-endian");
// Item types are read and written as a block of raw bytes, one per item.
static_assert(sizeof(DataType) == 1);

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Whether `need` more bytes from `pos` stay within a source of `size` bytes; never overflows.
bool fits(uint64_t pos, uint64_t need, uint64_t size) { return pos <= size && need <= size - pos; }

// tellg gives -1 on a stream that has failed; cast to unsigned it would look like a huge position,
// so it is refused first.
uint64_t position(std::istream& in) {
    const std::streamoff p = in.tellg();
    if (p < 0) fail("File size mismatch");
    return static_cast<uint64_t>(p);
}

// Reads exactly n bytes; a source that delivers fewer is shorter than its size said.
void read_exact(std::istream& in, void* out, uint64_t n) {
    // An empty list may give a null pointer, so a length of zero returns before the stream is
    // touched.
    if (n == 0) return;
    in.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    if (static_cast<uint64_t>(in.gcount()) != n) fail("File size mismatch");
}

void write_bytes(std::ostream& out, const void* data, uint64_t n) {
    if (n != 0) out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// Copies instead of casting the pointer, because fields lie at odd offsets: the checksum of a
// version 6 record starts at byte 11.
template <class T>
T load(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

template <class T>
void store(unsigned char* p, T value) {
    std::memcpy(p, &value, sizeof(T));
}

// Rows move between memory and a stream in pieces this long (32 KiB), each summed for the checksum
// while it is still in the cache: one pass over the words instead of two.
constexpr uint32_t chunk_words = 4096;

// Unsigned addition wraps modulo 2^64, so the sum is defined for all words and does not depend on
// how a row is cut into pieces. The words -1 and 3 give 2.
uint64_t word_sum(const int64_t* words, uint64_t count) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < count; ++i) sum += static_cast<uint64_t>(words[i]);
    return sum;
}

// Polynomial count, the words' sum (rows 0..row_count-1 of each polynomial), extra-int count,
// extra ints.
uint64_t checksum_body(const RawData& item, uint64_t words) {
    uint64_t sum = item.polynomials.size() + words;
    sum += item.extra_ints.size();
    // Sign extension makes a negative int count as a subtraction: the ints 5 and -2 add 3.
    for (int32_t e : item.extra_ints) sum += static_cast<uint64_t>(static_cast<int64_t>(e));
    return sum;
}

// For sums that were not gathered while copying. It goes by the item's row count, so each
// polynomial must have at least that many rows.
uint64_t words_of(const RawData& item, uint32_t coeff_count) {
    uint64_t sum = 0;
    for (const Polynomial* p : item.polynomials)
        for (size_t r = 0; r < item.row_count; ++r) sum += word_sum(p->row(r), coeff_count);
    return sum;
}

// The checksum of each version from the fields and the words' sum.
uint64_t checksum_of(const RawData& item, uint64_t words, int version) {
    const uint64_t body = checksum_body(item, words);
    // The versions differ in which fields count. With flags 1, moduli id 258, level 3 and 5 rows,
    // versions from 5 on add 1 + 258 + 3 + 5 = 267 to the body, version 4 adds 1 + 2 + 3 + 5 = 11
    // as it keeps the low byte of the id, and version 3 adds 1 + 2 + 5 = 8.
    if (version >= 5) return uint64_t{item.flags} + item.moduli_id + item.level + item.row_count + body;
    if (version == 4)
        return uint64_t{item.flags} + static_cast<uint8_t>(item.moduli_id) + item.level + item.row_count + body;
    // A version 3 record does not store its level, so the derived one must stay out of the sum.
    return uint64_t{item.flags} + static_cast<uint8_t>(item.moduli_id) + item.row_count + body;
}

void check_requirements(const ContainerRequirements& req, int polynomial_count, int row_count, uint32_t extra_count) {
    if (polynomial_count < req.min_polynomials || polynomial_count > req.max_polynomials)
        fail("Polynomial count mismatch");
    // An item without polynomials has no rows to demand, so its row count is not tested.
    if (polynomial_count > 0 && row_count < req.min_rows) fail("Row count mismatch");
    if (extra_count < req.min_extra_ints || extra_count > req.max_extra_ints) fail("Extra size mismatch");
}

// Reads one record of any supported layout. The steps go from cheap to costly: fixed fields,
// caller's limits, record length, and then the allocation of rows. `req` is null for an item the
// caller will not use; its size and checksum are still checked.
RawData read_item_of_version(std::istream& in, const DataHeader& item_header, uint64_t size, int version,
                             const ContainerRequirements* req) {
    const uint64_t start = position(in);
    // The fields end at byte 19 from version 5 on, at 18 in version 4, whose moduli id is one
    // byte, and at 17 in version 3, which also lacks the level. The buffer has the size of the
    // newest layout.
    const uint64_t fixed = version >= 5 ? item_nbytes : version == 4 ? item_nbytes_v4 : item_nbytes_v3;
    if (!fits(start, fixed, size)) fail("File size mismatch");
    unsigned char b[item_nbytes];
    read_exact(in, b, fixed);

    RawData item;
    item.header = item_header;
    item.flags = load<uint16_t>(b);
    uint8_t polynomial_count = 0;
    uint32_t extra_count = 0;
    uint64_t stored_checksum = 0;
    if (version >= 5) {
        item.moduli_id = load<uint16_t>(b + 2);
        item.level = b[4];
        item.row_count = b[5];
        polynomial_count = b[6];
        extra_count = load<uint32_t>(b + 7);
        stored_checksum = load<uint64_t>(b + 11);
    } else if (version == 4) {
        item.moduli_id = b[2];
        item.level = b[3];
        item.row_count = b[4];
        polynomial_count = b[5];
        extra_count = load<uint32_t>(b + 6);
        stored_checksum = load<uint64_t>(b + 10);
    } else {
        item.moduli_id = b[2];
        item.row_count = b[3];
        polynomial_count = b[4];
        extra_count = load<uint32_t>(b + 5);
        stored_checksum = load<uint64_t>(b + 9);
        // The only field computed rather than read, from the row count and flags of the record and
        // two header fields.
        item.level =
            version3_level(item.row_count, item.flags, item_header.special_prime_count, item_header.scheme_preset);
    }

    // Must come before the shift below, which is undefined for an exponent of 32 or more.
    if (item_header.log_coeff_count > max_container_log_coeff_count) fail("Not supported log coefficient count");
    const uint32_t n = uint32_t{1} << item_header.log_coeff_count;
    item.coeff_count = static_cast<int32_t>(n);
    if (req != nullptr) check_requirements(*req, polynomial_count, item.row_count, extra_count);

    // At most 2^30 x 255 x 255 words and 2^32 - 1 ints: far from overflowing 64 bits.
    const uint64_t words = uint64_t{n} * item.row_count * polynomial_count;
    // The whole record must be present before rows are allocated, so a false count is refused
    // without taking the memory. With 32768 coefficients, 2 rows, 1 polynomial and 1 extra int,
    // the fixed part is followed by 524288 + 4 bytes.
    if (!fits(start, fixed + extra_int_nbytes * extra_count + 8 * words, size)) fail("File size mismatch");

    // Owns the polynomials until the checksum has been confirmed; an exception up to then frees
    // them.
    std::vector<std::unique_ptr<Polynomial>> polynomials;
    polynomials.reserve(polynomial_count);
    uint64_t sum = 0;
    for (int p = 0; p < polynomial_count; ++p) {
        auto poly = std::make_unique<Polynomial>(item.row_count, n, item.flags, item.moduli_id);
        for (size_t r = 0; r < item.row_count; ++r) {
            int64_t* row = poly->row(r);
            // A row of 16384 words is read in 4 pieces; one shorter than a chunk is read in a
            // single piece.
            for (uint32_t at = 0; at < n; at += chunk_words) {
                const uint32_t count = std::min(chunk_words, n - at);
                read_exact(in, row + at, uint64_t{count} * 8);
                sum += word_sum(row + at, count);
            }
        }
        polynomials.push_back(std::move(poly));
    }
    item.extra_ints.resize(extra_count);
    read_exact(in, item.extra_ints.data(), extra_int_nbytes * extra_count);

    // The list is filled before the check because the checksum includes the number of polynomials.
    // Until the release below, the item merely borrows them.
    item.polynomials.reserve(polynomial_count);
    for (const auto& p : polynomials) item.polynomials.push_back(p.get());
    if (checksum_of(item, sum, version) != stored_checksum)
        fail("Checksum mismatch");  // the polynomials go with `polynomials`
    for (auto& p : polynomials) p.release();
    return item;
}

}  // namespace

// The source's list is cleared so that the same polynomial pointers are not held by two objects.
SerializedData::SerializedData(SerializedData&& other) noexcept
    : header(std::move(other.header)), items(std::move(other.items)) {
    other.items.clear();
}

SerializedData& SerializedData::operator=(SerializedData&& other) noexcept {
    if (this != &other) {
        // The old polynomials must go before the list naming them is overwritten. Without the
        // self-assignment test, this would release the very data to be kept.
        release_polynomials();
        header = std::move(other.header);
        items = std::move(other.items);
        other.items.clear();
    }
    return *this;
}

void SerializedData::release_polynomials() noexcept {
    for (RawData& item : items) item.release_polynomials();
}

// Deep-chain parameters get a version of their own, which tells a reader the primes the words
// belong to. read_file_header refuses a version that does not match the parameters.
uint16_t data_version_for(SchemePreset scheme_preset, uint8_t log_coeff_count, uint8_t special_prime_count) {
    return deep_chain_primes(scheme_preset, log_coeff_count, special_prime_count) ? deep_chain_data_version
                                                                                  : written_data_version;
}

DataHeader make_data_header(uint8_t scheme, DataType data_type, SchemePreset scheme_preset, uint8_t log_slot_count,
                            uint8_t log_coeff_count, uint8_t special_prime_count) {
    DataHeader h;
    h.version = data_version_for(scheme_preset, log_coeff_count, special_prime_count);
    h.scheme = scheme;
    h.data_type = data_type;
    h.scheme_preset = scheme_preset;
    h.log_slot_count = log_slot_count;
    h.log_coeff_count = log_coeff_count;
    h.special_prime_count = special_prime_count;
    // A container of a single object needs no more than this; one with several items replaces the
    // list.
    h.item_types = {data_type};
    return h;
}

// Gives an item a header of its own, with the container's version and parameters but the item's
// type. The container's extra ints are not copied, as they do not belong to the item.
DataHeader make_item_header(const DataHeader& container, DataType item_type) {
    DataHeader h;
    h.version = container.version;
    h.scheme = container.scheme;
    h.data_type = item_type;
    h.scheme_preset = container.scheme_preset;
    h.log_slot_count = container.log_slot_count;
    h.log_coeff_count = container.log_coeff_count;
    h.special_prime_count = container.special_prime_count;
    h.item_types = {item_type};
    return h;
}

uint64_t item_checksum(const RawData& item, uint32_t coeff_count) {
    // Versions from 5 on share one formula, so 6 stands for all of them.
    return checksum_of(item, words_of(item, coeff_count), 6);
}

uint64_t item_checksum_v4(const RawData& item, uint32_t coeff_count) {
    return checksum_of(item, words_of(item, coeff_count), 4);
}

uint64_t item_checksum_v3(const RawData& item, uint32_t coeff_count) {
    return checksum_of(item, words_of(item, coeff_count), 3);
}

// The version decides nothing here: the layout is the wide one that read_file_header expects from
// version 5 on.
void write_file_header(const DataHeader& header, std::ostream& out) {
    unsigned char b[header_nbytes];
    store<uint16_t>(b, header.version);
    b[2] = header.scheme;
    b[3] = static_cast<uint8_t>(header.data_type);
    b[4] = static_cast<uint8_t>(header.scheme_preset);
    b[5] = header.log_slot_count;
    b[6] = header.log_coeff_count;
    b[7] = header.special_prime_count;
    // The count is cut to 16 bits, so 65536 items would be recorded as 0. container_nbytes refuses
    // such a list beforehand.
    store<uint16_t>(b + 8, static_cast<uint16_t>(header.item_types.size()));
    store<uint32_t>(b + 10, static_cast<uint32_t>(header.extra_ints.size()));
    write_bytes(out, b, sizeof b);
    write_bytes(out, header.item_types.data(), header.item_types.size());
    write_bytes(out, header.extra_ints.data(), extra_int_nbytes * header.extra_ints.size());
}

namespace {

// The fixed part of a version 5/6 item record.
void store_item_fields(const RawData& item, uint64_t checksum, unsigned char* b) {
    // These offsets have to match the first branch of read_item_of_version byte for byte.
    store<uint16_t>(b, item.flags);
    store<uint16_t>(b + 2, item.moduli_id);
    b[4] = item.level;
    b[5] = item.row_count;
    b[6] = static_cast<uint8_t>(item.polynomials.size());
    store<uint32_t>(b + 7, static_cast<uint32_t>(item.extra_ints.size()));
    store<uint64_t>(b + 11, checksum);
}

}  // namespace

// Copies and sums in one pass, so the fixed fields, which hold the checksum, are written last into
// the space left for them. Returns the bytes used, from which the caller can place the next item.
uint64_t write_item(const RawData& item, std::span<uint8_t> out) {
    const uint32_t n = uint32_t{1} << item.header.log_coeff_count;
    const uint64_t length = item_nbytes + 8 * uint64_t{n} * item.row_count * item.polynomials.size() +
                            extra_int_nbytes * item.extra_ints.size();
    // Tested before the first byte is written, so a buffer that is too small stays unchanged.
    if (out.size() < length) fail("Buffer size mismatch");
    unsigned char* at = out.data() + item_nbytes;
    uint64_t sum = 0;
    for (const Polynomial* p : item.polynomials) {
        for (size_t r = 0; r < item.row_count; ++r) {
            const int64_t* row = p->row(r);
            for (uint32_t i = 0; i < n; i += chunk_words) {
                const uint32_t count = std::min(chunk_words, n - i);
                std::memcpy(at, row + i, uint64_t{count} * 8);
                sum += word_sum(row + i, count);
                at += uint64_t{count} * 8;
            }
        }
    }
    // After the loops `at` stands just behind the last word, where the extra ints belong.
    if (!item.extra_ints.empty()) std::memcpy(at, item.extra_ints.data(), extra_int_nbytes * item.extra_ints.size());
    store_item_fields(item, checksum_of(item, sum, 6), out.data());
    return length;
}

// The fields precede the words and a stream is written front to back, so the checksum is computed
// first and the words are visited twice. The sum uses the item's row count and the output that of
// each polynomial; container_nbytes makes sure they agree.
void write_item(const RawData& item, std::ostream& out) {
    const uint32_t n = uint32_t{1} << item.header.log_coeff_count;
    unsigned char b[item_nbytes];
    store_item_fields(item, item_checksum(item, n), b);
    write_bytes(out, b, sizeof b);
    for (const Polynomial* p : item.polynomials)
        for (size_t r = 0; r < p->row_count(); ++r) write_bytes(out, p->row(r), uint64_t{n} * 8);
    write_bytes(out, item.extra_ints.data(), extra_int_nbytes * item.extra_ints.size());
}

// Returns the exact size of the container and is the gate for writing: it refuses whatever the
// record fields cannot hold or the reader would misread.
uint64_t container_nbytes(const DataHeader& header, const std::vector<RawData>& items) {
    if (header.item_types.size() != items.size())
        throw std::runtime_error("Cannot serialize: the item types do not match the items.");
    if (items.size() > std::numeric_limits<uint16_t>::max())
        throw std::runtime_error("Cannot serialize: too many items for one container.");
    if (header.extra_ints.size() > std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("Cannot serialize: too many extra ints.");
    // One byte per item type: 3 items and 2 header ints add 3 + 8 bytes to the fixed header.
    uint64_t total = header_nbytes + items.size() + extra_int_nbytes * header.extra_ints.size();
    for (const RawData& item : items) {
        // The reader takes N from the container's header for every item.
        if (item.header.log_coeff_count != header.log_coeff_count ||
            item.header.log_coeff_count > max_container_log_coeff_count)
            throw std::runtime_error("Cannot serialize: an item's coefficient count does not match the header.");
        // The record keeps this count in one byte, so 256 would be stored as 0.
        if (item.polynomials.size() > std::numeric_limits<uint8_t>::max())
            throw std::runtime_error("Cannot serialize: too many polynomials in one item.");
        if (item.extra_ints.size() > std::numeric_limits<uint32_t>::max())
            throw std::runtime_error("Cannot serialize: too many extra ints.");
        const uint32_t n = uint32_t{1} << item.header.log_coeff_count;
        // The null test comes first, so the comparisons after it have an object to ask. Rows of
        // another length would shift all that follows them in the container.
        for (const Polynomial* p : item.polynomials)
            if (p == nullptr || p->row_count() != item.row_count || p->coeff_count() != n)
                throw std::runtime_error("Cannot serialize: a polynomial does not match its item.");
        // Must stay the same sum as `length` in write_item, or the total no longer matches what is
        // written.
        total += item_nbytes + extra_int_nbytes * item.extra_ints.size() +
                 8 * uint64_t{n} * item.row_count * item.polynomials.size();
    }
    return total;
}

DataHeader read_file_header(std::istream& in, uint64_t size) {
    const uint64_t start = position(in);
    // The version is read alone, because the length of the remaining header depends on it.
    if (!fits(start, 2, size)) fail("File size mismatch");
    unsigned char v[2];
    read_exact(in, v, 2);
    DataHeader h;
    h.version = load<uint16_t>(v);
    if (h.version < 3 || h.version > deep_chain_data_version) fail("Not supported data version");

    const bool wide = h.version >= 5;  // versions 5 and 6 store the log slot count
    // The two version bytes are already consumed, hence the subtraction.
    const uint64_t fixed = (wide ? header_nbytes : header_nbytes_v3) - 2;
    if (!fits(start + 2, fixed, size)) fail("File size mismatch");
    unsigned char b[header_nbytes];
    read_exact(in, b, fixed);
    h.scheme = b[0];
    h.data_type = static_cast<DataType>(b[1]);
    h.scheme_preset = static_cast<SchemePreset>(b[2]);
    const unsigned char* rest = b + 3;
    // The wide layout has one more byte at this point. After stepping over it, rest[0] is the log
    // coefficient count in both layouts and the lines below can share their offsets.
    if (wide) {
        h.log_slot_count = *rest++;
        h.log_coeff_count = rest[0];
    } else {
        h.log_coeff_count = rest[0];
        // Older headers do not store the slot count; it is taken as half the coefficients, so 15
        // gives 14.
        h.log_slot_count = static_cast<uint8_t>(h.log_coeff_count - 1);
    }
    h.special_prime_count = rest[1];
    // The words of a deep chain's objects are residues of its closest-product primes since
    // version 7; an object of those parameters written before holds residues of other primes.
    const bool deep = deep_chain_primes(h.scheme_preset, h.log_coeff_count, h.special_prime_count);
    // The version and the parameters must agree in both directions: this line refuses the
    // deep-chain version for other parameters, the next an older version for deep-chain ones.
    if (h.version == deep_chain_data_version && !deep) fail("Not supported data version");
    if (h.version < deep_chain_data_version && deep)
        fail("Not supported data version: written under the earlier prime chain of these parameters");
    const uint16_t n = load<uint16_t>(rest + 2);
    const uint32_t m = load<uint32_t>(rest + 4);
    // Both counts are compared with the bytes present before the lists are resized. 3 item types
    // and 2 ints need 3 + 8 = 11 bytes.
    if (!fits(start + 2 + fixed, n + extra_int_nbytes * m, size)) fail("File size mismatch");
    h.item_types.resize(n);
    read_exact(in, h.item_types.data(), n);
    h.extra_ints.resize(m);
    read_exact(in, h.extra_ints.data(), extra_int_nbytes * m);
    return h;
}

// Passes 6 for versions 5, 6 and 7 alike, whose records have one layout and one checksum.
RawData read_item(std::istream& in, const DataHeader& item_header, uint64_t size,
                  const ContainerRequirements* requirements) {
    return read_item_of_version(in, item_header, size, 6, requirements);
}

RawData read_item_v4(std::istream& in, const DataHeader& item_header, uint64_t size,
                     const ContainerRequirements* requirements) {
    return read_item_of_version(in, item_header, size, 4, requirements);
}

RawData read_item_v3(std::istream& in, const DataHeader& item_header, uint64_t size,
                     const ContainerRequirements* requirements) {
    return read_item_of_version(in, item_header, size, 3, requirements);
}

// Recovers the level from the number of rows left after the special primes are taken off. An
// extended item of 10 rows with 2 special primes has t = 8: rescaled, that is level 7, or (8 - 2)
// / 2 = 3 under P8; not rescaled, it is 6, or (8 - 4) / 2 = 2.
uint8_t version3_level(uint8_t row_count, DataFlags flags, uint8_t special_prime_count, SchemePreset preset) {
    int32_t t = row_count;
    if (is_extended(flags)) t -= special_prime_count;
    const bool preset8 = preset == SchemePreset::P8;
    int32_t level = 0;
    if (is_rescaled(flags))
        level = preset8 ? (t - 2) / 2 : t - 1;
    else
        level = preset8 ? (t - 4) / 2 : t - 2;
    return static_cast<uint8_t>(level);
}

// Refuses a wrong container by its header before reading items. Items from index used_items on are
// read and checked against their checksum, then stripped of their polynomials, but keep their
// place so that items[i] still belongs to item_types[i].
SerializedData read_container(std::istream& in, uint64_t size, DataType expected_type, ContainerSource source,
                              const ContainerRequirements& requirements) {
    SerializedData result;
    result.header = read_file_header(in, size);
    const DataHeader& header = result.header;
    if (header.data_type != expected_type) fail("Data type mismatch");
    if (header.item_types.size() < requirements.min_items) fail("Item count mismatch");
    // A container without items has no words, so its ring is not tested.
    if (!header.item_types.empty() && (header.log_coeff_count < requirements.min_log_coeff_count ||
                                       header.log_coeff_count > requirements.max_log_coeff_count))
        fail("Not supported log coefficient count");

    // Every item takes at least item_nbytes_v3 bytes, so this bounds the list by what is present.
    const uint64_t here = position(in);
    const uint64_t present = here <= size ? (size - here) / item_nbytes_v3 : 0;
    // This merely reserves: the loop still goes by the header's count and fails at the first
    // record that is not there.
    result.items.reserve(std::min<uint64_t>(header.item_types.size(), present));
    for (size_t i = 0; i < header.item_types.size(); ++i) {
        const DataHeader item_header = make_item_header(header, header.item_types[i]);
        const bool used = i < requirements.used_items;
        const ContainerRequirements* req = used ? &requirements : nullptr;
        RawData item = header.version >= 5   ? read_item(in, item_header, size, req)
                       : header.version == 4 ? read_item_v4(in, item_header, size, req)
                                             : read_item_v3(in, item_header, size, req);
        // Dropped right after reading, so the rows of skipped items do not pile up in memory.
        if (!used) item.release_polynomials();
        // push_back can throw when the list has to grow. The item still holds its polynomials
        // then, and they are released before the exception goes on.
        try {
            result.items.push_back(std::move(item));
        } catch (...) {
            item.release_polynomials();
            throw;
        }
    }
    // The last record must end exactly at the given size, so extra bytes are refused as well.
    // `source` affects the message alone.
    if (position(in) != size) fail(source == ContainerSource::bytes ? "Buffer size mismatch" : "File size mismatch");
    // A default DataType means that no item type is demanded. This runs after the reading, so a
    // damaged record is reported before a wrong type, and skipped items may have any type.
    if (requirements.item_type != DataType{}) {
        const size_t used = std::min(header.item_types.size(), requirements.used_items);
        for (size_t i = 0; i < used; ++i)
            if (header.item_types[i] != requirements.item_type) fail("Data type mismatch");
    }
    return result;
}

}  // namespace ostrel::fhe
