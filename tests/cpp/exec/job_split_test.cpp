// link: ostrel_exec
// How jobs cut themselves into tasks (pieces, offsets, tiled rows, scatter and gather, stretch), the
// addresses by which a scheduler orders jobs, and the release jobs that delete temporaries.
#include <gtest/gtest.h>

#include <string>

#include "ostrel/data/double_polynomial.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/polynomial_view.h"
#include "ostrel/exec/limb_jobs.h"
#include "ostrel/exec/release_job.h"

namespace ostrel::fhe {
namespace {

struct Piece {
    const void* in0;
    const void* in1;
    const void* out;
    int64_t q;
    int64_t q_prime;
    int32_t count;
};

TEST(JobSplit, MontMultPiecesFollowTheChunk) {
    Polynomial a(2, 10, 0, 0, true), b(2, 10, 0, 0, true), o(2, 10, 0, 0, true);
    const uint64_t q[2] = {97, 193}, qp[2] = {5, 7};
    MontMultJob job;
    job.inputs = {&a, &b};
    job.output = &o;
    job.moduli = q;
    job.mont_constants = qp;
    job.limb_count = 2;
    job.coefficient_count = 10;
    struct Case {
        int chunk;
        int32_t offset0;
        std::vector<Piece> want;
    };
    const std::vector<Case> cases = {
        {4,
         0,
         {{a.row(0), b.row(0), o.row(0), 97, 5, 4},
          {a.row(0) + 4, b.row(0) + 4, o.row(0) + 4, 97, 5, 4},
          {a.row(0) + 8, b.row(0) + 8, o.row(0) + 8, 97, 5, 2},
          {a.row(1), b.row(1), o.row(1), 193, 7, 4},
          {a.row(1) + 4, b.row(1) + 4, o.row(1) + 4, 193, 7, 4},
          {a.row(1) + 8, b.row(1) + 8, o.row(1) + 8, 193, 7, 2}}},
        {16, 0, {{a.row(0), b.row(0), o.row(0), 97, 5, 10}, {a.row(1), b.row(1), o.row(1), 193, 7, 10}}},
        // Offsets (1, 0) on one limb: the constants follow the limb, not the row.
        {16, 1, {{a.row(1), b.row(0), o.row(0), 97, 5, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("chunk " + std::to_string(c.chunk) + " offset " + std::to_string(c.offset0));
        job.input_offsets[0] = c.offset0;
        job.limb_count = c.offset0 == 0 ? 2 : 1;
        const TaskList tasks = job.make_tasks(c.chunk);
        ASSERT_EQ(tasks.size(), c.want.size());
        for (size_t t = 0; t < tasks.size(); ++t) {
            const auto* task = dynamic_cast<const MontMultTask*>(tasks[t].get());
            ASSERT_NE(task, nullptr);
            EXPECT_EQ(task->worker, 0);
            const auto inputs = task->input_addresses();
            ASSERT_EQ(inputs.size(), 2u);
            EXPECT_EQ(inputs[0], c.want[t].in0) << t;
            EXPECT_EQ(inputs[1], c.want[t].in1) << t;
            EXPECT_EQ(task->output_address(), c.want[t].out) << t;
            EXPECT_EQ(task->k.q, c.want[t].q);
            EXPECT_EQ(task->k.q_prime, c.want[t].q_prime);
            EXPECT_EQ(task->count, c.want[t].count);
        }
    }
}

TEST(JobSplit, VariantsOfTheLimbPieces) {
    Polynomial a(3, 10, 0, 0, true), o(3, 10, 0, 0, true);
    // A tiled input: every limb's first piece reads row source_row from its first element.
    {
        MontEnterTiledJob job;
        const uint64_t c[3] = {1, 2, 3}, q[3] = {97, 193, 257}, qp[3] = {1, 1, 1};
        job.inputs = {&a}, job.output = &o, job.constants = c, job.moduli = q, job.mont_constants = qp;
        job.limb_count = 3, job.coefficient_count = 10, job.source_row = 2;
        const TaskList tasks = job.make_tasks(4);
        ASSERT_EQ(tasks.size(), 9u);
        for (int limb = 0; limb < 3; ++limb) {
            EXPECT_EQ(tasks[3 * limb]->input_addresses()[0], a.row(2));
            EXPECT_EQ(tasks[3 * limb + 1]->input_addresses()[0], a.row(2) + 4);
            EXPECT_EQ(tasks[3 * limb]->output_address(), o.row(limb));
        }
    }
    // Scatter: the output stays at the row start, input and tables advance. Gather: the other way round.
    {
        std::vector<int32_t> index(8), sign(8);
        Polynomial x(1, 8, 0, 0, true), y(1, 8, 0, 0, true);
        RotatePolynomialJob rotate;
        rotate.inputs = {&x}, rotate.output = &y, rotate.index_table = index.data(), rotate.sign_table = sign.data();
        rotate.limb_count = 1, rotate.coefficient_count = 8;
        const TaskList r = rotate.make_tasks(4);
        ASSERT_EQ(r.size(), 2u);
        const auto* second = dynamic_cast<const RotatePolynomialTask*>(r[1].get());
        EXPECT_EQ(second->input_addresses()[0], x.row(0) + 4);
        EXPECT_EQ(second->output_address(), y.row(0));
        EXPECT_EQ(second->index_table, index.data() + 4);
        EXPECT_EQ(second->sign_table, sign.data() + 4);

        PermutePolynomialJob permute;
        permute.inputs = {&x}, permute.output = &y, permute.index_table = index.data();
        permute.limb_count = 1, permute.coefficient_count = 8;
        const TaskList p = permute.make_tasks(4);
        const auto* gather = dynamic_cast<const PermutePolynomialTask*>(p[1].get());
        EXPECT_EQ(gather->input_addresses()[0], x.row(0));
        EXPECT_EQ(gather->output_address(), y.row(0) + 4);
        EXPECT_EQ(gather->index_table, index.data() + 4);
        EXPECT_EQ(gather->count, 4);
    }
    // Stretch: a decompress piece at input element s writes from output element s x stretch.
    {
        Polynomial x(1, 16, 0, 0, true), y(1, 16, 0, 0, true);
        DecompressPolynomialJob job;
        job.inputs = {&x}, job.output = &y, job.limb_count = 1, job.coefficient_count = 8, job.stretch = 2;
        const TaskList tasks = job.make_tasks(4);
        ASSERT_EQ(tasks.size(), 2u);
        EXPECT_EQ(tasks[1]->input_addresses()[0], x.row(0) + 4);
        EXPECT_EQ(tasks[1]->output_address(), y.row(0) + 8);
    }
    // AddScalarJob: each limb's first piece adds, the later pieces copy.
    {
        const uint64_t c[3] = {5, 6, 7};
        AddScalarJob job;
        job.inputs = {&a}, job.output = &o, job.constants = c, job.limb_count = 3, job.coefficient_count = 10;
        const TaskList tasks = job.make_tasks(4);
        ASSERT_EQ(tasks.size(), 9u);
        for (int limb = 0; limb < 3; ++limb) {
            const auto* add = dynamic_cast<const AddScalarTask*>(tasks[3 * limb].get());
            ASSERT_NE(add, nullptr);
            EXPECT_EQ(add->k.c, static_cast<int64_t>(c[limb]));
            EXPECT_EQ(add->count, 4);
            for (int t = 1; t < 3; ++t) {
                const auto* copy = dynamic_cast<const CopyTask*>(tasks[3 * limb + t].get());
                ASSERT_NE(copy, nullptr);
                EXPECT_EQ(copy->output_address(), o.row(limb) + 4 * t);
                EXPECT_EQ(copy->count, t == 1 ? 4 : 2);
            }
        }
        // Rows of length 0 still get their AddScalarTask; other jobs make nothing for them.
        job.coefficient_count = 0;
        EXPECT_EQ(job.make_tasks(4).size(), 3u);
        MontAddJob add;
        add.inputs = {&a, &a}, add.output = &o, add.limb_count = 3, add.coefficient_count = 0;
        EXPECT_TRUE(add.make_tasks(4).empty());
        add.coefficient_count = 10, add.limb_count = 0;
        EXPECT_TRUE(add.make_tasks(4).empty());
    }
}

TEST(JobAddresses, PolynomialsReportTheirStorage) {
    Polynomial p(3, 8, 0, 0, true), r(3, 8, 0, 0, true);
    // Separate rows: the first row, as input and as output alike, whatever the job's row offsets.
    MontEnterJob first;
    first.inputs = {&p}, first.output = &r, first.input_offsets[0] = 2, first.output_offset = 1;
    MontAddJob second;
    second.inputs = {&r, &p}, second.output = &p;
    EXPECT_EQ(first.input_addresses(), (std::vector<const void*>{p.row(0)}));
    EXPECT_EQ(first.output_address(), r.row(0));
    EXPECT_EQ(second.input_addresses()[0], first.output_address());
    EXPECT_EQ(second.output_address(), p.data());
    // Element arrays report themselves; a job without inputs reports none.
    int64_t flat[16] = {};
    CopyToPolynomialJob copy;
    copy.inputs = {flat}, copy.output = &p;
    EXPECT_EQ(copy.input_addresses(), (std::vector<const void*>{flat}));
    TypeConversionJob<double, double> empty;
    EXPECT_TRUE(empty.input_addresses().empty());
}

TEST(ReleaseJobs, AddressesAndDeletion) {
    // A null release does nothing.
    ReleaseJob<Polynomial> none(nullptr);
    none.release();
    EXPECT_EQ(none.output_address(), nullptr);

    // Polynomials are addressed by their storage, the address their writers report.
    auto* p = new Polynomial(2, 8, 0, 0, true);
    const void* storage = p->data();
    ReleaseJob<Polynomial> polynomial(p);
    EXPECT_EQ(polynomial.output_address(), storage);
    EXPECT_EQ(polynomial.input_addresses(), (std::vector<const void*>{storage}));
    EXPECT_TRUE(polynomial.make_tasks(4).empty());
    polynomial.release();

    // Through the residue interface the whole polynomial goes, rows included (LeakSanitizer checks).
    PolynomialBaseInterface<int64_t>* any = new Polynomial(3, 8, 0, 0, true);
    const void* rows = any->data();
    auto interface_release = std::make_unique<ReleaseJob<PolynomialBaseInterface<int64_t>>>(any);
    EXPECT_EQ(interface_release->output_address(), rows);
    ReleaseJobInterface* as_interface = interface_release.get();
    as_interface->release();
    as_interface->release();  // runs once

    // Other temporaries are addressed by the object itself; run_cuda releases as well.
    auto* values = new DoublePolynomial(8);
    ReleaseJob<DoublePolynomial> doubles(values);
    EXPECT_EQ(doubles.output_address(), values);
    doubles.run_cuda(1, 1, nullptr);
    EXPECT_EQ(doubles.object, nullptr);

    // A release job destroyed unrun leaves its object alive.
    Polynomial kept(1, 8, 0, 0, true);
    { ReleaseJob<Polynomial> unrun(&kept); }
    kept.row(0)[0] = 1;
}

}  // namespace
}  // namespace ostrel::fhe
