// SerialBackend4D's forms of the primitives that are not element-wise, as LimbExecutor4D names them: the
// host tables from the context, then the loop of the primitive. In a file of their own, so that the loops
// are reached across objects, as from the core (the GL bench counts the transforms at their entry points).
#include "ostrel/gl/morvo_context.h"
#include "ostrel/gl/permutation_parameters_4d.h"
#include "ostrel/gl/serial_backend_4d.h"

namespace ostrel::fhe {
namespace {

using Table = MorvoContext::Table;

// The loops read entry i of a per-row table for row i of the operation, so the pointer has to
// start at the operation's first row. Taking that start from t.m for every table keeps moduli,
// constants and twiddles of one call aligned.
const uint64_t* host(const TablesAt& t, Table table) { return t.context->table_row(table, t.m, 0, false); }

}  // namespace

void SerialBackend4D::add_mont_mult_tiled_by_height(const Poly4* a, const Poly4* b, Poly4* out, const TablesAt& t,
                                                    int32_t n, int32_t a0, int32_t b0) {
    // a0 and b0 shift the operand rows only, not the tables: with a0 = 3, row 0 multiplies row 3
    // of a but still uses entry 0 of the moduli, and writes row 0 of out.
    mont_mult_tiled_by_height(*a, *b, *out, host(t, Table::moduli), host(t, Table::montgomery_constants), n, a0, b0);
}

void SerialBackend4D::add_mont_matmul(const Poly4* a, const Poly4* b, Poly4* out, const TablesAt& t, int32_t n) {
    // mont_matmul takes q before m = 2q, while the transforms below take m first. All of them are
    // plain uint64_t pointers, so a swapped pair would still compile.
    mont_matmul(*a, *b, *out, host(t, Table::moduli), host(t, Table::double_moduli),
                host(t, Table::montgomery_constants), n);
}

void SerialBackend4D::add_transpose(const Poly4* in, Poly4* out, int32_t n) { transpose(*in, *out, n); }

void SerialBackend4D::add_width_permute(const Poly4* in, Poly4* out, const PermutationParameters4D& index,
                                        const PermutationParameters4D& sign, int32_t n) {
    // The loop does not look at the operands' flags, so the row form is read from in here, and out
    // must have the same form. No moduli are passed, so a word whose sign is -1 cannot be brought
    // back into range in this step.
    width_permute(*in, *out, index.indices(false), sign.indices(false), n, key_form(in));
}

void SerialBackend4D::add_height_permute(const Poly4* in, Poly4* out, const PermutationParameters4D& index,
                                         const PermutationParameters4D& sign, int32_t n) {
    // Full rows only: a height-tiled row holds W x D words and has no height axis to permute.
    height_permute(*in, *out, index.indices(false), sign.indices(false), n);
}

void SerialBackend4D::add_depth_permute(const Poly4* in, Poly4* out, const PermutationParameters4D& index, int32_t n) {
    depth_permute(*in, *out, index.indices(false), n, key_form(in));
}

void SerialBackend4D::add_width_transform(const Poly4* in, Poly4* out, const TablesAt& t, int32_t n, bool inverse) {
    const uint64_t* m = host(t, Table::double_moduli);
    const uint64_t* q = host(t, Table::moduli);
    const uint64_t* qp = host(t, Table::montgomery_constants);
    // Only the twiddles depend on the direction. The row offsets keep their default 0, so row i
    // goes to row i.
    if (inverse)
        width_intt(*in, *out, host(t, Table::width_inverse_twiddles), m, q, qp, n, key_form(in));
    else
        width_ntt(*in, *out, host(t, Table::width_twiddles), m, q, qp, n, key_form(in));
}

void SerialBackend4D::add_split_transform(const Poly4* in, Poly4* out, const TablesAt& t, int32_t n, bool inverse) {
    const uint64_t* m = host(t, Table::double_moduli);
    const uint64_t* q = host(t, Table::moduli);
    const uint64_t* qp = host(t, Table::montgomery_constants);
    // These tables hold one twiddle per row, since the split is a single length-2 butterfly.
    if (inverse)
        split_intt(*in, *out, host(t, Table::last_width_inverse_twiddles), m, q, qp, n);
    else
        split_ntt(*in, *out, host(t, Table::first_width_twiddles), m, q, qp, n);
}

void SerialBackend4D::add_height_transform(const Poly4* in, Poly4* out, const TablesAt& t, int32_t n, bool inverse) {
    const uint64_t* m = host(t, Table::double_moduli);
    const uint64_t* q = host(t, Table::moduli);
    const uint64_t* qp = host(t, Table::montgomery_constants);
    if (inverse) {
        // The members are filled by position: stages, then the twist of the first width half, then
        // that of the second. All three must be of the same direction.
        const HeightTables h{host(t, Table::height_inverse_twiddles), host(t, Table::twist_inverse_powers),
                             host(t, Table::twist_cube_inverse_powers)};
        height_intt(*in, *out, h, m, q, qp, n);
    } else {
        const HeightTables h{host(t, Table::height_twiddles), host(t, Table::twist_powers),
                             host(t, Table::twist_cube_powers)};
        height_ntt(*in, *out, h, m, q, qp, n);
    }
}

void SerialBackend4D::add_depth_transform(const Poly4* in, Poly4* out, const TablesAt& t, int32_t n, bool inverse) {
    // Rader's method turns the depth transform into a cyclic convolution of length 2^N = D - 1, so
    // both directions need the DIF and the DIT stages and differ only in the kernel. For D = 17 a
    // row has 15 stage words and 16 kernel words, and the two permutations, shared by all rows and
    // so not offset by t.m, have 17.
    const DepthTables d{host(t, Table::depth_twiddles),
                        host(t, Table::depth_inverse_twiddles),
                        host(t, inverse ? Table::rader_inverse_kernel : Table::rader_kernel),
                        host(t, Table::depth_count_inverses),
                        t.context->generator_powers(false),
                        t.context->generator_inverse_powers(false)};
    depth_ntt(*in, *out, d, host(t, Table::double_moduli), host(t, Table::moduli), host(t, Table::montgomery_constants),
              n, key_form(in));
}

}  // namespace ostrel::fhe
