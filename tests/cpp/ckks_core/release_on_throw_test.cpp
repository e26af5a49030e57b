// link: ostrel_ckks_core
// Temporaries go back however a core body ends: each operation runs with the k-th pool allocation
// failing, for k = 1, 2, ... until it succeeds, and after every failed attempt the pool has exactly the
// buffers out that it had before the call. One flat and one compact preset, at small ring sizes.
#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "ckks_core/ckks_core_test_support.h"
#include "ostrel/data/host_buffer_pool.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {
namespace {

struct Case {
    SchemePreset preset;
    int log_n;
    int special;
};

// A core with its keys and a few texts at the key level, built once per case.
struct Fixture {
    std::unique_ptr<CKKSEngineCore> core;
    int32_t level = 0;
    std::vector<double> values;
    std::unique_ptr<SecretKey> secret;
    std::unique_ptr<PublicKey> public_key;
    std::unique_ptr<RelinearizationKey> relinearization;
    std::unique_ptr<FixedRotationKey> rotation;
    std::unique_ptr<UnitPlaintext> plaintext;
    std::unique_ptr<UnitCiphertext> ciphertext;      // coefficient form
    std::unique_ptr<UnitCiphertext> ntt_ciphertext;  // NTT form
};

Fixture& fixture_for(const Case& c) {
    static std::map<std::tuple<int, int, int>, Fixture> all;
    Fixture& f = all[{static_cast<int>(c.preset), c.log_n, c.special}];
    if (!f.core) {
        f.core = test::new_core({c.preset, c.log_n, c.special});
        CKKSEngineCore& core = *f.core;
        f.level = core.parameters().key_level();
        f.values = test::random_reals(static_cast<size_t>(core.context().slot_count()), 1.0, 7);
        f.secret = core.create_secret_key(f.level);
        f.public_key = core.create_public_key(*f.secret, f.level);
        f.relinearization = core.create_relinearization_key(*f.secret, f.level);
        f.rotation = core.create_fixed_rotation_key(*f.secret, f.level, 1);
        f.plaintext = core.encode(f.values, f.level, false, false);
        f.ciphertext = core.encrypt(*f.plaintext, *f.public_key);
        f.ntt_ciphertext = core.ntt_ciphertext(*f.ciphertext);
    }
    return f;
}

// Runs `operation` (which drops its result) with the k-th allocation failing, k = 1, 2, ..., until it
// completes; after each failure the pool's outstanding buffers and bytes are those before the call.
// Returns the number of allocations the operation needed.
size_t expect_every_buffer_back(const std::string& name, const std::function<void()>& operation) {
    HostBufferPool& pool = HostBufferPool::instance();
    // Once unfailed first, so that tables built on first use are not counted against the body.
    operation();
    for (size_t k = 1;; ++k) {
        const size_t buffers = pool.outstanding_buffers();
        const size_t bytes = pool.outstanding_bytes();
        pool.fail_allocation_after(k);
        bool failed = false;
        try {
            operation();
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        pool.fail_allocation_after(0);
        EXPECT_EQ(pool.outstanding_buffers(), buffers) << name << ", allocation " << k << " failing";
        EXPECT_EQ(pool.outstanding_bytes(), bytes) << name << ", allocation " << k << " failing";
        if (!failed || testing::Test::HasFailure()) return k - 1;
    }
}

class ReleaseOnThrow : public testing::TestWithParam<Case> {
protected:
    Fixture& f = fixture_for(GetParam());
    CKKSEngineCore& c = *f.core;
};

std::string case_name(const testing::TestParamInfo<Case>& info) {
    return "P" + std::to_string(static_cast<int>(info.param.preset)) + "_N" + std::to_string(info.param.log_n);
}

TEST_P(ReleaseOnThrow, BodiesWithoutKeySwitching) {
    const std::vector<std::complex<double>> complexes(f.values.begin(), f.values.end());
    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"encode", [&] { c.encode(f.values, f.level, false, false); }},
        {"encode_complex", [&] { c.encode_complex(complexes, f.level, false, false); }},
        {"encode_light", [&] { c.encode_light(f.values.data(), f.level); }},
        {"decode", [&] { c.decode(*f.plaintext); }},
        {"create_secret_key", [&] { c.create_secret_key(f.level); }},
        {"create_public_key", [&] { c.create_public_key(*f.secret, f.level); }},
        {"encrypt", [&] { c.encrypt(*f.plaintext, *f.public_key); }},
        {"encrypt_with_secret_key", [&] { c.encrypt_with_secret_key(*f.plaintext, *f.secret); }},
        {"decrypt", [&] { c.decrypt(*f.ciphertext, *f.secret); }},
        {"multiply", [&] { c.multiply(*f.ntt_ciphertext, *f.ntt_ciphertext); }},
        {"decrypt_unrelinearized",
         [&] { c.decrypt_unrelinearized(*c.multiply(*f.ntt_ciphertext, *f.ntt_ciphertext), *f.secret); }},
        {"rescale", [&] { c.rescale(*f.ntt_ciphertext); }},
        {"multiply_double_scalar", [&] { c.multiply_double_scalar(*f.ciphertext, 0.5); }},
        {"level_down", [&] { c.level_down(*c.rescale(*f.ciphertext), f.level - 1); }},
        {"rotate_plaintext", [&] { c.rotate_plaintext(*f.plaintext, 1); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        EXPECT_GT(expect_every_buffer_back(name, operation), 0u) << name << " allocated nothing";
    }
}

// The key-switching bodies (relinearization, rotation) hand their temporaries back the same way.
TEST_P(ReleaseOnThrow, KeySwitchingBodies) {
    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"relinearize", [&] { c.relinearize(*c.multiply(*f.ntt_ciphertext, *f.ntt_ciphertext), *f.relinearization); }},
        {"rotate", [&] { c.rotate(*f.ciphertext, *f.rotation); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        EXPECT_GT(expect_every_buffer_back(name, operation), 0u) << name << " allocated nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(FlatAndCompact, ReleaseOnThrow,
                         testing::Values(Case{SchemePreset::P6, 13, 1}, Case{SchemePreset::P9, 14, 1}), case_name);

}  // namespace
}  // namespace ostrel::fhe
