// The residue tasks of the element-wise primitives: each is one row-kernel call over a piece of a row,
// with its limb's constants copied in. Tables generate them all (the formulas' host bodies of
// kernels/element_ops.h, and OSTREL_LIMB_TASKS below), so a task's call is written once.
#pragma once

#include <cstdint>
#include <cstring>

#include "ostrel/exec/task.h"
#include "ostrel/kernels/automorphism.h"
#include "ostrel/kernels/element_ops.h"
#include "ostrel/kernels/limb_kernels.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/rescale_rows.h"

namespace ostrel::fhe {

// The fused rescale's constants (RescaleNarrowOp, RescaleWideOp): c is the removed prime's inverse, half_q
// half the removed prime.
inline RemovedPrime removed_prime(const LimbConstants& k) { return {.w = k.c, .h = k.half_q}; }
inline RowModulus row_modulus(const LimbConstants& k) { return {.two_q = k.two_q, .q = k.q, .q_prime = k.q_prime}; }

// A task of TypedTask<int64_t> whose run() calls Kernel::call(in0, in1, out, k, n).
template <class Kernel>
class LimbTask final : public TypedTask<int64_t> {
public:
    using KernelType = Kernel;
    LimbConstants k;
    int32_t count = 0;

    bool run() override {
        const int64_t* in0 = inputs.size() > 0 ? inputs[0] : nullptr;
        const int64_t* in1 = inputs.size() > 1 ? inputs[1] : nullptr;
        Kernel::call(in0, in1, output, k, count);
        return true;
    }
};

// The task of a table-generated primitive: the generic row loop of its element formula.
template <class Op>
struct ElementKernel {
    static void call(const int64_t* in0, const int64_t* in1, int64_t* out, const LimbConstants& k, int64_t n) {
        element_row<Op>(in0, in1, out, k, n);
    }
};
template <class Op>
using ElementTask = LimbTask<ElementKernel<Op>>;

// The task of formula Op: its row of OSTREL_ELEMENT_FORMULAS (kernels/element_ops.h), whose host body is
// the formula's vector kernel where it has one, else the generic one.
template <class Op>
struct ElementTaskOf {
    using type = ElementTask<Op>;
};

#define OSTREL_ELEMENT_FORMULA_TASK(Op, Name, body)                                                              \
    struct Name##Kernel {                                                                                        \
        static void call([[maybe_unused]] const int64_t* in0, [[maybe_unused]] const int64_t* in1, int64_t* out, \
                         const LimbConstants& k, int64_t n) {                                                    \
            body;                                                                                                \
        }                                                                                                        \
    };                                                                                                           \
    using Name = LimbTask<Name##Kernel>;                                                                         \
    template <>                                                                                                  \
    struct ElementTaskOf<Op> {                                                                                   \
        using type = Name;                                                                                       \
    };
OSTREL_ELEMENT_FORMULAS(OSTREL_ELEMENT_FORMULA_TASK)
#undef OSTREL_ELEMENT_FORMULA_TASK

// The tasks of the primitives outside the element table (the first piece of AddScalarJob, copies and
// fills): X(task class, kernel call over in0, in1, out, k, n)
#define OSTREL_LIMB_TASKS(X)                                                                                \
    X(AddScalarTask, add_scalar(in0, out, k.c, n))                                                          \
    X(CopyTask, (n > 0 ? (void)std::memmove(out, in0, sizeof(int64_t) * static_cast<size_t>(n)) : (void)0)) \
    X(ZeroFillTask, (n > 0 ? (void)std::memset(out, 0, sizeof(int64_t) * static_cast<size_t>(n)) : (void)0))

#define OSTREL_LIMB_TASK_KERNEL(Name, call_)                                                                     \
    struct Name##Kernel {                                                                                        \
        static void call([[maybe_unused]] const int64_t* in0, [[maybe_unused]] const int64_t* in1, int64_t* out, \
                         [[maybe_unused]] const LimbConstants& k, int64_t n) {                                   \
            call_;                                                                                               \
        }                                                                                                        \
    };                                                                                                           \
    using Name = LimbTask<Name##Kernel>;
OSTREL_LIMB_TASKS(OSTREL_LIMB_TASK_KERNEL)
#undef OSTREL_LIMB_TASK_KERNEL

// Rotation and permutation of coefficients: their index tables advance with the piece.
class RotatePolynomialTask final : public TypedTask<int64_t> {
public:
    const int32_t* index_table = nullptr;
    const int32_t* sign_table = nullptr;
    int32_t count = 0;
    bool run() override {
        rotate_polynomial(inputs[0], output, index_table, sign_table, count);
        return true;
    }
};

class PermutePolynomialTask final : public TypedTask<int64_t> {
public:
    const int32_t* index_table = nullptr;
    int32_t count = 0;
    bool run() override {
        permute_polynomial(inputs[0], output, index_table, count);
        return true;
    }
};

class DecompressPolynomialTask final : public TypedTask<int64_t> {
public:
    int32_t count = 0;
    int32_t stretch = 1;
    bool run() override {
        decompress_polynomial(inputs[0], output, count, stretch);
        return true;
    }
};

class CompressPolynomialTask final : public TypedTask<int64_t> {
public:
    int32_t count = 0;
    int32_t stretch = 1;
    bool run() override {
        compress_polynomial(inputs[0], output, count, stretch);
        return true;
    }
};

}  // namespace ostrel::fhe
