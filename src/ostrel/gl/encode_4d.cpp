// The GL encoder and decoder of MorvoEngineCore: slot blocks to and from one-polynomial plaintexts.
// Both run on the host through the serial backend.
#include <cmath>
#include <stdexcept>

#include "ostrel/gl/morvo_engine_core.h"
#include "ostrel/kernels/special_fft.h"

namespace ostrel::fhe {

namespace {

using Complex = MorvoEngineCore::Complex;

// Coefficient (d, x, y) of the complex block as its real part at width x and its imaginary part at
// width x + n of the polynomial row layout.
std::vector<double> complex_to_coefficients(const std::vector<Complex>& c, int32_t w, int32_t h, int32_t d) {
    const int32_t n = w / 2;
    // For w = 8, h = 4 the complex entry z = 1, x = 2, y = 3 sits at (4 + 2) x 4 + 3 = 27; its
    // real part goes to (8 + 2) x 4 + 3 = 43 and its imaginary part to (8 + 6) x 4 + 3 = 59.
    std::vector<double> out(static_cast<size_t>(w) * h * d);
    for (int32_t z = 0; z < d; ++z)
        for (int32_t x = 0; x < n; ++x)
            for (int32_t y = 0; y < h; ++y) {
                const Complex v = c[(static_cast<size_t>(z) * n + x) * h + y];
                out[(static_cast<size_t>(z) * w + x) * h + y] = v.real();
                out[(static_cast<size_t>(z) * w + x + n) * h + y] = v.imag();
            }
    return out;
}

// Inverse of complex_to_coefficients: pairs the value at width i with the one at width i + n,
// again for all d depth slices.
std::vector<Complex> coefficients_to_complex(const std::vector<double>& x, int32_t w, int32_t h, int32_t d) {
    const int32_t n = w / 2;
    std::vector<Complex> out(static_cast<size_t>(n) * h * d);
    for (int32_t z = 0; z < d; ++z)
        for (int32_t i = 0; i < n; ++i)
            for (int32_t y = 0; y < h; ++y)
                out[(static_cast<size_t>(z) * n + i) * h + y] = {x[(static_cast<size_t>(z) * w + i) * h + y],
                                                                 x[(static_cast<size_t>(z) * w + i + n) * h + y]};
    return out;
}

}  // namespace

// Fills a short block with zeros up to the slot count. A longer one is returned at its own length,
// not cut.
std::vector<Complex> MorvoEngineCore::pad_complex_to_slot_count(const std::vector<Complex>& values) const {
    std::vector<Complex> out = values;
    if (static_cast<int64_t>(out.size()) < parameters_.slot_count()) out.resize(parameters_.slot_count());
    return out;
}

std::vector<double> MorvoEngineCore::pad_to_slot_count(const std::vector<double>& values) const {
    std::vector<double> out = values;
    if (static_cast<int64_t>(out.size()) < parameters_.slot_count()) out.resize(parameters_.slot_count());
    return out;
}

// Multiplies the depth axis by a count x count matrix in place, the inverse one when choice is 1.
// values must hold at least count slices of height x height entries; anything after them is left
// alone.
void MorvoEngineCore::depth_transform(std::vector<Complex>& values, int choice) const {
    const ComplexMatrix& M = choice == 1 ? context_.depth_matrix_inverse() : context_.depth_matrix();
    const int32_t count = parameters_.depth_count();
    const int64_t stride = int64_t{parameters_.height()} * parameters_.height();
    std::vector<Complex> in(count);
    for (int64_t p = 0; p < stride; ++p) {
        // The column is copied out first because the writes below overwrite it while later rows
        // still need the old entries.
        for (int32_t k = 0; k < count; ++k) in[k] = values[p + k * stride];
        for (int32_t r = 0; r < count; ++r) {
            Complex sum = 0;
            const std::vector<Complex>& row = M[r];
            for (int32_t k = 0; k < count; ++k) sum += row[k] * in[k];
            values[p + r * stride] = sum;
        }
    }
}

// Slots to coefficients: rows, columns, then depth. forward_slot_transform walks the same steps
// backwards with the flag flipped, so a change to one side needs its mirror on the other.
std::vector<Complex> MorvoEngineCore::inverse_slot_transform(const std::vector<Complex>& slots) const {
    std::vector<Complex> t = slots;
    const int32_t n = parameters_.height();
    special_fft_rows(t.data(), n, n, parameters_.depth_count(), true);
    special_fft_columns(t.data(), n, n, parameters_.depth_count(), true);
    depth_transform(t, 1);
    return t;
}

std::vector<Complex> MorvoEngineCore::forward_slot_transform(const std::vector<Complex>& coefficients) const {
    std::vector<Complex> t = coefficients;
    const int32_t n = parameters_.height();
    depth_transform(t, 0);
    special_fft_columns(t.data(), n, n, parameters_.depth_count(), false);
    special_fft_rows(t.data(), n, n, parameters_.depth_count(), false);
    return t;
}

std::unique_ptr<Plaintext4D> MorvoEngineCore::encode_complex(const std::vector<Complex>& values, int32_t level,
                                                             bool extended, bool complex) {
    auto plaintext = encode_on_host(values, level, extended, complex);
    // The flags are back: a "gpu" engine keeps its plaintexts on the device.
    if (limbs().memory_device()) plaintext->upload(current_device_id());
    return plaintext;
}

// The complex argument only sets a flag on the result; real and complex input take the same
// numeric path.
std::unique_ptr<Plaintext4D> MorvoEngineCore::encode_on_host(const std::vector<Complex>& values, int32_t level,
                                                             bool extended, bool complex) {
    // Declared first so that the host setting covers every step below and ends on return, before
    // encode_complex decides on the upload.
    const HostSection host(*this);
    const int32_t m = parameters_.level_moduli_id(level);
    const int r = parameters_.chain_count(m, extended);
    const int32_t w = parameters_.width();
    const int32_t h = parameters_.height();
    const int32_t d = parameters_.depth_length();
    const auto flags =
        static_cast<DataFlags>((complex ? data_flag::complex : 0) | (extended ? data_flag::extended : 0));
    auto plaintext = scratch(new_plaintext(flags, m, 1));
    const Polynomial4D& poly = polynomial(*plaintext, 0);

    std::vector<Complex> t = inverse_slot_transform(pad_complex_to_slot_count(values));
    t.resize(static_cast<size_t>(h) * h * d);  // the last depth slice is zero
    const double mantissa = context_.level_encoding_mantissa(level);
    // Only the mantissa part of the scale is applied in floating point. encode_coefficients brings
    // in the level's power residues after the conversion to integers.
    for (Complex& v : t) v *= mantissa;
    encode_coefficients(complex_to_coefficients(t, w, h, d), poly, level, r);
    return plaintext.take();
}

// Writes x into the rows of out as Montgomery residues and tells whether the single-word path was
// taken. The helpers get x as a bare pointer, so it must hold the full width x height x depth
// block.
bool MorvoEngineCore::encode_coefficients(const std::vector<double>& x, const Poly4& out, int32_t level, int rows) {
    const int32_t m = parameters_.level_moduli_id(level);
    // The bound is inclusive: a largest magnitude of exactly 2^59 is still rounded once, and
    // anything above it goes to double_to_rns.
    const bool rounding = max_absolute(x.data()) <= 0x1p59;
    if (rounding) {
        // Every value fits a signed word: round once, then one correction per prime.
        auto rounded = scratch(new_polynomial_at(m, 1, out.flags()));
        round_to_row(x.data(), *rounded);
        tile_unsigned(*rounded, out, m, rows);
    } else {
        double_to_rns(x.data(), out, m, rows);
    }
    // Both branches leave their residues in out, so this one in-place step serves either.
    mont_enter(out, out, context_.level_encoding_power_residues(level), m, rows);
    return rounding;
}

std::unique_ptr<Plaintext4D> MorvoEngineCore::encode(const std::vector<double>& values, int32_t level, bool extended) {
    std::vector<Complex> complex_values(values.begin(), values.end());
    return encode_complex(complex_values, level, extended, false);
}

// Undoes encode_on_host: rescale, lift the residues to doubles, fold the extra depth slice away,
// transform to slots and divide by the scale. A plaintext on a device stays there, but its host
// rows are overwritten by the download.
std::vector<Complex> MorvoEngineCore::decode_complex(const Plaintext4D& plaintext) {
    const HostSection host(*this);
    // The row count is tested first: the scale table has no entry past the one-row moduli id.
    if (plaintext.row_count() == 1) throw std::runtime_error("A plaintext needs at least two chains to be decoded.");
    // A device plaintext (of this engine or another) has its host rows brought up to date; the queued work
    // that wrote them has run.
    if (plaintext.is_on_device()) const_cast<Plaintext4D&>(plaintext).download();
    // The scale is looked up under the moduli id the plaintext came in with, not under the m2 it
    // has after the rescale below.
    const auto s = static_cast<double>(context_.moduli_id_scale(plaintext.moduli_id()));
    const int32_t w = parameters_.width();
    const int32_t h = parameters_.height();
    const int32_t d = parameters_.depth_length();

    std::vector<double> x(static_cast<size_t>(parameters_.limb_size()), 0.0);
    {
        // The in-place conversions below work on this rescaled copy, so the caller's plaintext
        // keeps its residues. The block ends its life before the transforms start.
        auto rescaled = scratch(rescale_plaintext(plaintext));
        const Polynomial4D& poly = polynomial(*rescaled, 0);
        const int32_t m2 = rescaled->moduli_id();
        const int r2 = rescaled->row_count();
        auto tables = scratch(context_.make_decode_parameters(r2, m2));
        // One remaining prime needs no reconstruction: the signed residue is already the
        // coefficient, as 16 modulo 17 is read as -1.
        if (r2 == 1) {
            make_unsigned(poly, poly, m2, 1);
            make_signed(poly, poly, m2, 1);
            row_to_double(poly, x.data());
        } else {
            make_unsigned(poly, poly, m2, r2);
            crt_to_double(poly, x.data(), *tables, m2, r2);
        }
    }

    std::vector<Complex> c = coefficients_to_complex(x, w, h, d);
    // Reduction modulo the depth cyclotomic polynomial: Z^(p-1) = -(1 + Z + ... + Z^(p-2)).
    const int64_t slice = int64_t{h} * h;
    const int32_t count = parameters_.depth_count();
    // With count = 2 the block a + bZ + cZ^2 becomes (a - c) + (b - c)Z. The top slice is only
    // read here, then cut off by the resize.
    for (int32_t z = 0; z < count; ++z)
        for (int64_t j = 0; j < slice; ++j) c[z * slice + j] -= c[count * slice + j];
    c.resize(static_cast<size_t>(count * slice));

    std::vector<Complex> out = forward_slot_transform(c);
    for (Complex& v : out) v /= s;
    return out;
}

// Keeps the real parts only; imaginary parts, including those of a plaintext encoded from complex
// values, are dropped.
std::vector<double> MorvoEngineCore::decode(const Plaintext4D& plaintext) {
    const std::vector<Complex> values = decode_complex(plaintext);
    std::vector<double> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = values[i].real();
    return out;
}

}  // namespace ostrel::fhe
