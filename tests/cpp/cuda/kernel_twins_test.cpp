// Device kernels against their CPU twins on the emulated device: one table of kernels, each run over
// every launch configuration (limb counts, thread counts, grid sizes, element counts that are no
// multiple of T x G) on random rows in the kernel's input range, and compared word for word with
// the row kernels of the host (the GPU-only kernels with their plain expected values). Later kernel
// families add their rows to the same table. Then the edge cases of each family.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/ckks/core/decode_parameters.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/cuda/kernels/conversion_kernels.h"
#include "ostrel/cuda/kernels/data_movement_kernels.h"
#include "ostrel/cuda/kernels/montgomery_kernels.h"
#include "ostrel/cuda/kernels/power_of_two_kernels.h"
#include "ostrel/cuda/kernels/random_kernels.h"
#include "ostrel/exec/random_sampler.h"
#include "ostrel/exec/rns_to_double.h"
#include "ostrel/kernels/automorphism.h"
#include "ostrel/kernels/chacha20.h"
#include "ostrel/kernels/limb_kernels.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/power_of_two.h"
#include "ostrel/kernels/rns_conversion.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/ntt_primes.h"

namespace ostrel::fhe {
namespace {

using Rows = std::vector<std::vector<int64_t>>;
constexpr int64_t kR = int64_t{1} << 62;

// Device memory of one test, released (in stream order) when the test ends.
class DeviceArena {
 public:
  explicit DeviceArena(CudaDevice& device) : device_(device) {}
  ~DeviceArena() {
    for (void* p : owned_) device_.free(static_cast<char*>(p));
    device_.sync();
  }
  DeviceArena(const DeviceArena&) = delete;
  DeviceArena& operator=(const DeviceArena&) = delete;

  template <class T>
  T* upload(const std::vector<T>& host) {
    T* p = allocate<T>(host.size());
    if (!host.empty()) device_.copy_to_device(host.data(), p, host.size());
    return p;
  }
  template <class T>
  T* allocate(std::size_t count) {
    T* p = device_.allocate<T>(count == 0 ? 1 : count);
    owned_.push_back(p);
    return p;
  }
  template <class T>
  std::vector<T> download(const T* p, std::size_t count) {
    std::vector<T> host(count);
    if (count != 0) device_.copy_to_host(p, host.data(), count);
    return host;
  }
  // A device row table over copies of the rows; `extra` words after each row.
  int64_t** rows(const Rows& host, std::size_t extra = 0) {
    std::vector<int64_t*> pointers;
    for (const auto& r : host) {
      std::vector<int64_t> padded = r;
      padded.resize(r.size() + extra, -7);
      pointers.push_back(upload(padded));
    }
    int64_t** table = upload(pointers);
    tables_[table] = {pointers, host.empty() ? 0 : host[0].size() + extra};
    return table;
  }
  Rows download(int64_t** table) {
    const auto& [pointers, size] = tables_.at(table);
    Rows out;
    for (int64_t* p : pointers) out.push_back(download(p, size));
    return out;
  }

 private:
  CudaDevice& device_;
  std::vector<void*> owned_;
  std::map<int64_t**, std::pair<std::vector<int64_t*>, std::size_t>> tables_;
};

// One launch configuration and its moduli tables (host and device).
struct Env {
  int L, n, T, G;
  std::vector<uint64_t> q, two_q, half, q_prime, c;  // c: R^2 mod q (enters Montgomery form)
  uint64_t *d_q, *d_two_q, *d_half, *d_q_prime, *d_c;
  std::mt19937_64 rng;
  CudaDevice& device;
  DeviceArena& arena;

  int64_t uniform(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi - 1)(rng); }
  int64_t min_q() const { return static_cast<int64_t>(*std::min_element(q.begin(), q.end())); }
  // L rows (or `rows`), values in [lo(l), hi(l)).
  Rows random(const std::function<int64_t(int)>& lo, const std::function<int64_t(int)>& hi, int rows = -1,
              int count = -1) {
    Rows r(rows < 0 ? L : rows, std::vector<int64_t>(count < 0 ? n : count));
    for (std::size_t l = 0; l < r.size(); ++l)
      for (auto& x : r[l]) x = uniform(lo(static_cast<int>(l)), hi(static_cast<int>(l)));
    return r;
  }
  Rows lazy() { return random([](int) { return 0; }, [&](int l) { return 2 * static_cast<int64_t>(q[l]); }); }
  Rows reduced() { return random([](int) { return 0; }, [&](int l) { return static_cast<int64_t>(q[l]); }); }
  // One row usable for every limb: below 2 min q.
  Rows lazy_row0() { return random([](int) { return 0; }, [&](int) { return 2 * min_q(); }, 1); }
  int64_t sq(int l) const { return static_cast<int64_t>(q[l]); }
  int64_t sqp(int l) const { return static_cast<int64_t>(q_prime[l]); }
  int64_t sc(int l) const { return static_cast<int64_t>(c[l]); }
  int64_t s2q(int l) const { return static_cast<int64_t>(two_q[l]); }
};

std::string where(const Env& e) {
  return "L=" + std::to_string(e.L) + " n=" + std::to_string(e.n) + " T=" + std::to_string(e.T) +
         " G=" + std::to_string(e.G);
}

// ---- the twin table ----

struct Twin {
  const char* kernel;
  // Runs the device kernel and the host twin on the same inputs; returns (device, host) rows.
  std::function<std::pair<Rows, Rows>(Env&)> run;
};

// Host rows out[l] = f(l, inputs...) applied limb by limb.
template <class F>
Rows per_limb(Env& e, int rows, int count, F&& f) {
  Rows out(rows, std::vector<int64_t>(count));
  for (int l = 0; l < rows; ++l) f(l, out[l].data());
  return out;
}

std::vector<Twin> montgomery_twins() {
  std::vector<Twin> t;
  t.push_back({"mont_mult_kernel", [](Env& e) {
                 Rows a = e.lazy(), b = e.lazy();
                 int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                 launch_mont_mult_kernel(e.arena.rows(a), e.arena.rows(b), out, e.d_q, e.d_q_prime, e.L, e.n, e.T,
                                         e.G, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    mont_mult(a[l].data(), b[l].data(), o, e.sq(l), e.sqp(l), e.n);
                                  })};
               }});
  t.push_back({"mont_mult_reduce_2q_to_q_kernel", [](Env& e) {
                 Rows a = e.lazy(), b = e.lazy();
                 int64_t** out = e.arena.rows(a);
                 launch_mont_mult_reduce_2q_to_q_kernel(e.arena.rows(a), e.arena.rows(b), out, e.d_q, e.d_q_prime,
                                                        e.L, e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    mont_mult_reduce_2q_to_q(a[l].data(), b[l].data(), o, e.sq(l), e.sqp(l), e.n);
                                  })};
               }});
  t.push_back({"mont_mult_add_kernel", [](Env& e) {
                 Rows a = e.lazy(), b = e.lazy(), acc = e.lazy();
                 int64_t** out = e.arena.rows(acc);
                 launch_mont_mult_add_kernel(e.arena.rows(a), e.arena.rows(b), out, e.d_two_q, e.d_q, e.d_q_prime, e.L,
                                             e.n, e.T, e.G, e.device);
                 for (int l = 0; l < e.L; ++l)
                   mont_mult_add(a[l].data(), b[l].data(), acc[l].data(), e.s2q(l), e.sq(l), e.sqp(l), e.n);
                 return std::pair{e.arena.download(out), acc};
               }});
  t.push_back({"mont_mult_tiled_by_height_kernel", [](Env& e) {
                 const int shift = 3, width = 1 << shift, height = e.n / width, count = height * width;
                 Rows a = e.random([](int) { return 0; }, [&](int l) { return 2 * e.sq(l); }, e.L, count);
                 Rows b = e.random([](int) { return 0; }, [&](int l) { return 2 * e.sq(l); }, e.L, height);
                 int64_t** out = e.arena.rows(a);
                 launch_mont_mult_tiled_by_height_kernel(e.arena.rows(a), e.arena.rows(b), out, e.d_q, e.d_q_prime,
                                                         e.L, count, shift, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, count, [&](int l, int64_t* o) {
                                    mont_mult_tiled_by_height(a[l].data(), b[l].data(), o, e.sq(l), e.sqp(l), height,
                                                              width);
                                  })};
               }});
  t.push_back({"mont_enter_kernel", [](Env& e) {
                 Rows in = e.lazy();
                 int64_t** out = e.arena.rows(in);
                 launch_mont_enter_kernel(e.arena.rows(in), out, e.d_c, e.d_q, e.d_q_prime, e.L, e.n, e.T, e.G,
                                          e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    mont_enter(in[l].data(), o, e.sc(l), e.sq(l), e.sqp(l), e.n);
                                  })};
               }});
  t.push_back({"mont_enter_tiled_kernel", [](Env& e) {
                 Rows in = e.lazy_row0();
                 int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                 launch_mont_enter_tiled_kernel(e.arena.rows(in), out, e.d_c, e.d_q, e.d_q_prime, e.L, e.n, e.T, e.G,
                                                e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    mont_enter(in[0].data(), o, e.sc(l), e.sq(l), e.sqp(l), e.n);
                                  })};
               }});
  t.push_back({"mont_enter_tiled_add_kernel", [](Env& e) {
                 Rows in = e.lazy_row0(), acc = e.lazy();
                 int64_t** out = e.arena.rows(acc);
                 launch_mont_enter_tiled_add_kernel(e.arena.rows(in), out, e.d_c, e.d_two_q, e.d_q, e.d_q_prime, e.L,
                                                    e.n, e.T, e.G, e.device);
                 for (int l = 0; l < e.L; ++l)
                   mont_enter_add(in[0].data(), acc[l].data(), e.sc(l), e.s2q(l), e.sq(l), e.sqp(l), e.n);
                 return std::pair{e.arena.download(out), acc};
               }});
  t.push_back({"mont_enter_tiled_add_reduce_2q_to_q_kernel", [](Env& e) {
                 Rows in = e.lazy_row0(), acc = e.lazy();
                 int64_t** out = e.arena.rows(acc);
                 launch_mont_enter_tiled_add_reduce_2q_to_q_kernel(e.arena.rows(in), out, e.d_c, e.d_two_q, e.d_q,
                                                                   e.d_q_prime, e.L, e.n, e.T, e.G, e.device);
                 for (int l = 0; l < e.L; ++l)
                   mont_enter_add_reduce_2q_to_q(in[0].data(), acc[l].data(), e.sc(l), e.s2q(l), e.sq(l), e.sqp(l),
                                                 e.n);
                 return std::pair{e.arena.download(out), acc};
               }});
  t.push_back({"mont_enter_exit_kernel", [](Env& e) {
                 Rows in = e.lazy();
                 int64_t** out = e.arena.rows(in);
                 launch_mont_enter_exit_kernel(e.arena.rows(in), out, e.d_c, e.d_q, e.d_q_prime, e.L, e.n, e.T, e.G,
                                               e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    mont_enter_exit(in[l].data(), o, e.sc(l), e.sq(l), e.sqp(l), e.n);
                                  })};
               }});
  t.push_back({"mont_enter_exit_reduce_2q_to_q_kernel", [](Env& e) {
                 Rows in = e.lazy();
                 int64_t** out = e.arena.rows(in);
                 launch_mont_enter_exit_reduce_2q_to_q_kernel(e.arena.rows(in), out, e.d_c, e.d_q, e.d_q_prime, e.L,
                                                              e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    mont_enter_exit_reduce_2q_to_q(in[l].data(), o, e.sc(l), e.sq(l), e.sqp(l), e.n);
                                  })};
               }});
  t.push_back({"mont_sub_enter_reduce_2q_to_q_kernel", [](Env& e) {
                 Rows a = e.lazy(), b = e.lazy();
                 int64_t** out = e.arena.rows(a);
                 launch_mont_sub_enter_reduce_2q_to_q_kernel(e.arena.rows(a), e.arena.rows(b), out, e.d_c, e.d_two_q,
                                                             e.d_q, e.d_q_prime, e.L, e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    mont_sub_enter_reduce_2q_to_q(a[l].data(), b[l].data(), o, e.sc(l), e.s2q(l),
                                                                  e.sq(l), e.sqp(l), e.n);
                                  })};
               }});
  t.push_back({"mont_sub_tiled_enter_kernel", [](Env& e) {
                 Rows a = e.lazy(), b = e.lazy_row0();
                 int64_t** out = e.arena.rows(a);
                 launch_mont_sub_tiled_enter_kernel(e.arena.rows(a), e.arena.rows(b), out, e.d_c, e.d_two_q, e.d_q,
                                                    e.d_q_prime, e.L, e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    mont_sub_enter(a[l].data(), b[0].data(), o, e.sc(l), e.s2q(l), e.sq(l), e.sqp(l),
                                                   e.n);
                                  })};
               }});
  t.push_back({"mont_add_kernel", [](Env& e) {
                 Rows a = e.lazy(), b = e.lazy();
                 int64_t** out = e.arena.rows(a);
                 launch_mont_add_kernel(e.arena.rows(a), e.arena.rows(b), out, e.d_two_q, e.L, e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    mont_add(a[l].data(), b[l].data(), o, e.s2q(l), e.n);
                                  })};
               }});
  t.push_back({"mont_add_reduce_2q_to_q_kernel", [](Env& e) {
                 Rows a = e.lazy(), b = e.lazy();
                 int64_t** out = e.arena.rows(a);
                 launch_mont_add_reduce_2q_to_q_kernel(e.arena.rows(a), e.arena.rows(b), out, e.d_two_q, e.d_q, e.L,
                                                       e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    mont_add_reduce_2q_to_q(a[l].data(), b[l].data(), o, e.s2q(l), e.sq(l), e.n);
                                  })};
               }});
  t.push_back({"mont_sub_reduce_2q_to_q_kernel", [](Env& e) {
                 Rows a = e.lazy(), b = e.lazy();
                 int64_t** out = e.arena.rows(a);
                 launch_mont_sub_reduce_2q_to_q_kernel(e.arena.rows(a), e.arena.rows(b), out, e.d_two_q, e.d_q, e.L,
                                                       e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    mont_sub_reduce_2q_to_q(a[l].data(), b[l].data(), o, e.s2q(l), e.sq(l), e.n);
                                  })};
               }});
  t.push_back({"add_tiled_kernel", [](Env& e) {
                 Rows a = e.lazy(), b = e.lazy_row0();
                 int64_t** out = e.arena.rows(a);
                 launch_add_tiled_kernel(e.arena.rows(a), e.arena.rows(b), out, e.d_two_q, e.L, e.n, e.T, e.G,
                                         e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    mont_add(a[l].data(), b[0].data(), o, e.s2q(l), e.n);
                                  })};
               }});
  t.push_back({"sub_tiled_kernel", [](Env& e) {
                 Rows a = e.lazy(), b = e.lazy_row0();
                 int64_t** out = e.arena.rows(a);
                 launch_sub_tiled_kernel(e.arena.rows(a), e.arena.rows(b), out, e.d_two_q, e.L, e.n, e.T, e.G,
                                         e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    mont_subtract(a[l].data(), b[0].data(), o, e.s2q(l), e.n);
                                  })};
               }});
  t.push_back({"reduce_2q_to_q_kernel", [](Env& e) {
                 Rows in = e.lazy();
                 int64_t** out = e.arena.rows(in);
                 launch_reduce_2q_to_q_kernel(e.arena.rows(in), out, e.d_q, e.L, e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    reduce_2q_to_q(in[l].data(), o, e.sq(l), e.n);
                                  })};
               }});
  t.push_back({"make_signed_kernel", [](Env& e) {
                 Rows in = e.reduced();
                 int64_t** out = e.arena.rows(in);
                 launch_make_signed_kernel(e.arena.rows(in), out, e.d_q, e.d_half, e.L, e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    make_signed(in[l].data(), o, e.sq(l), static_cast<int64_t>(e.half[l]), e.n);
                                  })};
               }});
  t.push_back({"tile_unsigned_kernel", [](Env& e) {
                 Rows in = e.random([&](int) { return 1 - e.min_q(); }, [&](int) { return e.min_q(); }, 1);
                 int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                 launch_tile_unsigned_kernel(e.arena.rows(in), out, e.d_q, e.L, e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    make_unsigned(in[0].data(), o, e.sq(l), e.n);
                                  })};
               }});
  t.push_back({"tile_unsigned_reduce_2q_to_q_kernel", [](Env& e) {
                 Rows in = e.random([&](int) { return 1 - e.min_q(); }, [&](int) { return 2 * e.min_q(); }, 1);
                 int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                 launch_tile_unsigned_reduce_2q_to_q_kernel(e.arena.rows(in), out, e.d_q, e.L, e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    make_unsigned_reduce_2q_to_q(in[0].data(), o, e.sq(l), e.n);
                                  })};
               }});
  t.push_back({"make_unsigned_reduce_2q_to_q_kernel", [](Env& e) {
                 Rows in = e.random([&](int l) { return 1 - e.sq(l); }, [&](int l) { return 2 * e.sq(l); });
                 int64_t** out = e.arena.rows(in);
                 launch_make_unsigned_reduce_2q_to_q_kernel(e.arena.rows(in), out, e.d_q, e.L, e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    make_unsigned_reduce_2q_to_q(in[l].data(), o, e.sq(l), e.n);
                                  })};
               }});
  t.push_back({"negate_make_unsigned_kernel", [](Env& e) {
                 Rows in = e.reduced();
                 int64_t** out = e.arena.rows(in);
                 launch_negate_make_unsigned_kernel(e.arena.rows(in), out, e.d_q, e.L, e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    negate_make_unsigned(in[l].data(), o, e.sq(l), e.n);
                                  })};
               }});
  t.push_back({"reduce_2q_to_q_negate_make_unsigned_kernel", [](Env& e) {
                 Rows in = e.lazy();
                 int64_t** out = e.arena.rows(in);
                 launch_reduce_2q_to_q_negate_make_unsigned_kernel(e.arena.rows(in), out, e.d_q, e.L, e.n, e.T, e.G,
                                                                   e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    reduce_2q_to_q_negate_make_unsigned(in[l].data(), o, e.sq(l), e.n);
                                  })};
               }});
  t.push_back({"concatenate_tile_unsigned_kernel", [](Env& e) {
                 // hi: 14 bits (13 value bits and the sign flag), lo: any signed word
                 Rows hi = e.random([](int) { return 0; }, [](int) { return int64_t{1} << 14; }, 1);
                 Rows lo = e.random([](int) { return std::numeric_limits<int64_t>::min(); },
                                    [](int) { return std::numeric_limits<int64_t>::max(); }, 1);
                 int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                 launch_concatenate_tile_unsigned_kernel(e.arena.rows(hi), e.arena.rows(lo), out, e.d_q, e.L, e.n, e.T,
                                                         e.G, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    concatenate_make_unsigned(hi[0].data(), lo[0].data(), o, e.sq(l), e.n);
                                  })};
               }});
  t.push_back({"get_rounder_kernel", [](Env& e) {
                 Rows in = e.random([](int) { return std::numeric_limits<int64_t>::min(); },
                                    [](int) { return std::numeric_limits<int64_t>::max(); }, 1);
                 const uint64_t threshold = e.q[0] / 2;
                 int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n, -3)));
                 launch_get_rounder_kernel(e.arena.rows(in), out, threshold, e.n, e.T, e.G, e.device);
                 Rows want(e.L, std::vector<int64_t>(e.n, -3));  // rows other than 0 untouched
                 get_rounder(in[0].data(), want[0].data(), static_cast<int64_t>(threshold), e.n);
                 return std::pair{e.arena.download(out), want};
               }});
  return t;
}

// Doubles of the conversion rows: a mix of small, fractional, large (exponent path) and extreme values.
std::vector<double> conversion_doubles(Env& e, double magnitude) {
  std::vector<double> v(e.n);
  std::uniform_real_distribution<double> u(-magnitude, magnitude);
  for (int i = 0; i < e.n; ++i) v[i] = u(e.rng);
  return v;
}

std::vector<Twin> conversion_twins() {
  std::vector<Twin> t;
  t.push_back({"double_to_rns_kernel", [](Env& e) {
                 std::vector<double> in = conversion_doubles(e, 1e6);
                 for (int i = 0; i < e.n; i += 7) in[i] = std::ldexp(in[i], 60 + i % 40);  // beyond 2^62 too
                 int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                 launch_double_to_rns_kernel(e.arena.upload(in), out, e.d_q, e.L, e.n, e.T, e.device);
                 Rows want(e.L, std::vector<int64_t>(e.n));
                 std::vector<int64_t*> rows;
                 for (auto& r : want) rows.push_back(r.data());
                 std::vector<int64_t> q(e.q.begin(), e.q.end());
                 double_to_rns(in.data(), rows.data(), q.data(), e.L, 0, e.n);
                 return std::pair{e.arena.download(out), want};
               }});
  t.push_back({"double_to_rns_with_scale_kernel", [](Env& e) {
                 // A power-of-two scale keeps every product exact in double, where host and device agree.
                 const double scale = std::ldexp(1.0, 40);
                 std::vector<double> in = conversion_doubles(e, 1e3);
                 for (int i = 0; i < e.n; i += 5) in[i] = std::ldexp(in[i], 20 + i % 200);
                 int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                 auto* scratch = e.arena.allocate<unsigned __int128>(std::size_t(e.L) * e.T * (e.L + 1));
                 launch_double_to_rns_with_scale_kernel(e.arena.upload(in), out, scale, e.d_q, scratch, e.L, e.n, e.T,
                                                        e.device);
                 Rows want(e.L, std::vector<int64_t>(e.n));
                 std::vector<int64_t*> rows;
                 for (auto& r : want) rows.push_back(r.data());
                 std::vector<int64_t> q(e.q.begin(), e.q.end());
                 double_to_rns_with_scale_all_rows(in.data(), rows.data(), q.data(), e.L, 0, e.n, scale);
                 return std::pair{e.arena.download(out), want};
               }});
  t.push_back({"cast_double_to_int_with_scale_kernel", [](Env& e) {
                 const double scale = std::ldexp(1.0, 30);
                 std::vector<double> in = conversion_doubles(e, 1e6);
                 int64_t** out = e.arena.rows(Rows(1, std::vector<int64_t>(e.n)));
                 launch_cast_double_to_int_with_scale_kernel(e.arena.upload(in), out, scale, e.n, e.T, e.device);
                 Rows want(1, std::vector<int64_t>(e.n));
                 cast_double_to_int_with_scale(in.data(), want[0].data(), 0, e.n, scale);
                 return std::pair{e.arena.download(out), want};
               }});
  t.push_back({"apply_scale_kernel", [](Env& e) {
                 const double scale = std::ldexp(1.0, -12);
                 Rows in = e.random([](int) { return -(int64_t{1} << 53); }, [](int) { return int64_t{1} << 53; }, 1);
                 int64_t** out = e.arena.rows(Rows(1, std::vector<int64_t>(e.n)));
                 launch_apply_scale_kernel(e.arena.rows(in), out, scale, e.n, e.T, e.device);
                 Rows want(1, std::vector<int64_t>(e.n));
                 apply_scale(in[0].data(), want[0].data(), 0, e.n, scale);
                 return std::pair{e.arena.download(out), want};
               }});
  t.push_back({"round_kernel", [](Env& e) {
                 std::vector<double> in(std::size_t(e.L) * e.n);
                 std::uniform_real_distribution<double> u(-1e9, 1e9);
                 for (auto& x : in) x = u(e.rng);
                 for (std::size_t i = 0; i < in.size(); i += 3) in[i] = std::floor(in[i]) + 0.5;  // halves
                 int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                 launch_round_kernel(e.arena.upload(in), out, e.L, e.n, e.T, e.device);
                 Rows want(e.L, std::vector<int64_t>(e.n));
                 for (int l = 0; l < e.L; ++l)
                   for (int i = 0; i < e.n; ++i) want[l][i] = std::llround(in[std::size_t(l) * e.n + i]);
                 return std::pair{e.arena.download(out), want};
               }});
  return t;
}

// The doubles of cast_int64_to_double and the CRT decoders as the bits of their words, so that
// the table compares them exactly.
Rows as_words(const std::vector<double>& v, int rows) {
  Rows out(rows, std::vector<int64_t>(v.size() / rows));
  for (std::size_t i = 0; i < v.size(); ++i) out[i / out[0].size()][i % out[0].size()] = std::bit_cast<int64_t>(v[i]);
  return out;
}

// Device copies of the decoding tables of a basis.
struct DeviceDecodeTables {
  unsigned __int128 *product, *half, *full = nullptr;
  int product_digits, half_digits, full_digits = 0;
  unsigned __int128** factors;
  int* factor_digits;
};

DeviceDecodeTables upload_decode(DeviceArena& arena, const DecodeParameters2D& d) {
  DeviceDecodeTables t;
  auto put = [&](const WideUInt& w, int& digits) {
    digits = static_cast<int>(w.cells().size());
    return arena.upload(w.cells());
  };
  t.product = put(d.product(), t.product_digits);
  t.half = put(d.half_product(), t.half_digits);
  if (d.leading_power_of_two()) t.full = put(d.full_product(), t.full_digits);
  std::vector<unsigned __int128*> factors;
  std::vector<int> digits;
  for (const WideUInt& f : d.crt_factors()) {
    digits.push_back(0);
    factors.push_back(put(f, digits.back()));
  }
  t.factors = arena.upload(factors);
  t.factor_digits = arena.upload(digits);
  return t;
}

std::vector<Twin> decoding_twins() {
  std::vector<Twin> t;
  t.push_back({"cast_int64_to_double_kernel", [](Env& e) {
                 Rows in = e.random([](int) { return std::numeric_limits<int64_t>::min(); },
                                    [](int) { return std::numeric_limits<int64_t>::max(); });
                 double* out = e.arena.allocate<double>(std::size_t(e.L) * e.n);
                 launch_cast_int64_to_double_kernel(e.arena.rows(in), out, e.L, e.n, e.T, e.device);
                 std::vector<double> want;
                 for (const auto& r : in)
                   for (int64_t x : r) want.push_back(static_cast<double>(x));
                 return std::pair{as_words(e.arena.download(out, want.size()), e.L), as_words(want, e.L)};
               }});
  t.push_back({"rns_to_double_kernel", [](Env& e) {
                 Rows in = e.reduced();
                 DecodeParameters2D d(e.q.data(), e.q_prime.data(), uint64_t{1} << 62, e.L);
                 const DeviceDecodeTables dt = upload_decode(e.arena, d);
                 auto* scratch = e.arena.allocate<unsigned __int128>(std::size_t(3) * (e.L + 1) * e.T);
                 double* out = e.arena.allocate<double>(e.n);
                 launch_rns_to_double_kernel(e.arena.rows(in), out, e.d_q, scratch, dt.product, dt.product_digits,
                                             dt.half, dt.half_digits, dt.factors, dt.factor_digits,
                                             d.montgomery_constant(), e.L, e.n, e.T, e.device);
                 std::vector<const int64_t*> rows;
                 for (auto& r : in) rows.push_back(r.data());
                 std::vector<int64_t> q(e.q.begin(), e.q.end());
                 std::vector<double> want(e.n);
                 rns_to_double(rows.data(), want.data(), q.data(), d.product(), d.half_product(),
                               d.crt_factors().data(), d.montgomery_constant(), e.L, 0, e.n);
                 return std::pair{as_words(e.arena.download(out, e.n), 1), as_words(want, 1)};
               }});
  t.push_back({"rns_to_double_with_power_of_two_kernel", [](Env& e) {
                 // Row 0 modulo 2^k, then the L odd primes.
                 const int k = 40;
                 std::vector<uint64_t> q{uint64_t{1} << k};
                 std::vector<uint64_t> qp{0};
                 q.insert(q.end(), e.q.begin(), e.q.end());
                 qp.insert(qp.end(), e.q_prime.begin(), e.q_prime.end());
                 const int rows_count = e.L + 1;
                 Rows in = e.random([](int) { return 0; }, [&](int l) { return static_cast<int64_t>(q[l]); },
                                    rows_count);
                 DecodeParameters2D d(q.data(), qp.data(), uint64_t{1} << 62, rows_count);
                 const DeviceDecodeTables dt = upload_decode(e.arena, d);
                 auto* scratch = e.arena.allocate<unsigned __int128>(std::size_t(3) * (rows_count + 1) * e.T);
                 double* out = e.arena.allocate<double>(e.n);
                 launch_rns_to_double_with_power_of_two_kernel(
                     e.arena.rows(in), out, e.arena.upload(q), scratch, dt.product, dt.product_digits, dt.half,
                     dt.half_digits, dt.full, dt.full_digits, dt.factors, dt.factor_digits, d.montgomery_constant(),
                     rows_count, e.n, e.T, e.device);
                 std::vector<const int64_t*> rows;
                 for (auto& r : in) rows.push_back(r.data());
                 std::vector<int64_t> sq(q.begin(), q.end());
                 std::vector<double> want(e.n);
                 rns_to_double_with_power_of_two(rows.data(), want.data(), sq.data(), d.product(),
                                                 d.crt_factors().data(), d.montgomery_constant(), rows_count, 0, e.n);
                 return std::pair{as_words(e.arena.download(out, e.n), 1), as_words(want, 1)};
               }});
  return t;
}

// Tables of the power-of-two conversions for M = 2^k and the first three primes of the environment.
struct PowerOfTwoTables {
  std::vector<uint64_t> pmod, half;
  std::vector<int64_t> c2, d2, c3, d3;
};

int64_t to_montgomery(int64_t x, int64_t q) { return mul_mod(x, static_cast<int64_t>(kR % q), q); }

PowerOfTwoTables power_of_two_tables(const std::vector<uint64_t>& q, int k) {
  PowerOfTwoTables t;
  const uint64_t m = uint64_t{1} << k;
  const auto q0 = static_cast<int64_t>(q[0]), q1 = static_cast<int64_t>(q[1]), q2 = static_cast<int64_t>(q[2]);
  t.pmod = {m};
  t.half = {q[0] >> 1};
  t.c2 = {to_montgomery(mod_inverse(q1 % q0, q0), q0)};
  t.d2 = {static_cast<int64_t>(q[1] & (m - 1))};
  t.c3 = {to_montgomery(mod_inverse(q2 % q1, q1), q1), to_montgomery(mod_inverse(q2 % q0, q0), q0),
          to_montgomery(mod_inverse(q1 % q0, q0), q0)};
  t.d3 = {static_cast<int64_t>((q[1] * q[2]) & (m - 1)), static_cast<int64_t>(q[2] & (m - 1))};
  return t;
}

std::vector<Twin> power_of_two_twins() {
  constexpr int k = 45;
  constexpr int64_t M = int64_t{1} << k;
  std::vector<Twin> t;
  auto words = [](Env& e) {
    return e.random([](int) { return std::numeric_limits<int64_t>::min(); },
                    [](int) { return std::numeric_limits<int64_t>::max(); }, 1);
  };
  auto residues = [](Env& e) { return e.random([](int) { return 0; }, [](int) { return M; }, 1); };
  auto one_row = [](Env& e, const std::function<void(int64_t*)>& f) {
    Rows r(1, std::vector<int64_t>(e.n));
    f(r[0].data());
    return r;
  };
  t.push_back({"power_of_two_left_shift_kernel", [=](Env& e) {
                 Rows in = words(e);
                 int64_t** out = e.arena.rows(in);
                 launch_power_of_two_left_shift_kernel(e.arena.rows(in), out, k, 7, e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), one_row(e, [&](int64_t* o) {
                                    power_of_two_left_shift(in[0].data(), o, k, 7, e.n);
                                  })};
               }});
  t.push_back({"power_of_two_right_shift_kernel", [=](Env& e) {
                 Rows in = words(e);
                 int64_t** out = e.arena.rows(in);
                 launch_power_of_two_right_shift_kernel(e.arena.rows(in), out, 9, e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), one_row(e, [&](int64_t* o) {
                                    power_of_two_right_shift(in[0].data(), o, 9, e.n);
                                  })};
               }});
  t.push_back({"power_of_two_enter_kernel", [=](Env& e) {
                 Rows in = residues(e);
                 std::vector<int64_t> c{e.uniform(0, M)};
                 int64_t** out = e.arena.rows(in);
                 launch_power_of_two_enter_kernel(e.arena.rows(in), out, e.arena.upload(c), M, e.n, e.T, e.G,
                                                  e.device);
                 return std::pair{e.arena.download(out), one_row(e, [&](int64_t* o) {
                                    power_of_two_enter(in[0].data(), o, c.data(), M, e.n);
                                  })};
               }});
  t.push_back({"power_of_two_enter_add_kernel", [=](Env& e) {
                 Rows in = residues(e), acc = residues(e);
                 std::vector<int64_t> c{e.uniform(0, M)};
                 int64_t** out = e.arena.rows(acc);
                 launch_power_of_two_enter_add_kernel(e.arena.rows(in), out, e.arena.upload(c), M, e.n, e.T, e.G,
                                                      e.device);
                 power_of_two_enter_add(in[0].data(), acc[0].data(), c.data(), M, e.n);
                 return std::pair{e.arena.download(out), acc};
               }});
  t.push_back({"power_of_two_subtract_kernel", [=](Env& e) {
                 Rows a = residues(e), b = words(e);  // b beyond M: only its low k bits count
                 int64_t** out = e.arena.rows(a);
                 launch_power_of_two_subtract_kernel(e.arena.rows(a), e.arena.rows(b), out, M, 2 * M, e.n, e.T, e.G,
                                                     e.device);
                 return std::pair{e.arena.download(out), one_row(e, [&](int64_t* o) {
                                    power_of_two_subtract(a[0].data(), b[0].data(), o, M, 2 * M, e.n);
                                  })};
               }});
  t.push_back({"power_of_two_subtract_kernel (enter)", [=](Env& e) {
                 Rows a = residues(e), b = words(e);
                 std::vector<int64_t> c{e.uniform(0, M)};
                 int64_t** out = e.arena.rows(a);
                 launch_power_of_two_subtract_enter_kernel(e.arena.rows(a), e.arena.rows(b), out, e.arena.upload(c), M,
                                                           2 * M, e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), one_row(e, [&](int64_t* o) {
                                    power_of_two_subtract_enter(a[0].data(), b[0].data(), o, c.data(), M, 2 * M, e.n);
                                  })};
               }});
  t.push_back({"power_of_two_mask_kernel", [=](Env& e) {
                 Rows in = words(e);
                 int64_t** out = e.arena.rows(in);
                 launch_power_of_two_mask_kernel(e.arena.rows(in), out, k, e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out),
                                  one_row(e, [&](int64_t* o) { power_of_two_mask(in[0].data(), o, k, e.n); })};
               }});
  t.push_back({"power_of_two_get_rounder_kernel", [=](Env& e) {
                 Rows in = words(e);
                 int64_t** out = e.arena.rows(in);
                 launch_power_of_two_get_rounder_kernel(e.arena.rows(in), out, k, e.n, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), one_row(e, [&](int64_t* o) {
                                    power_of_two_get_rounder(in[0].data(), o, k, e.n);
                                  })};
               }});
  // The conversions need three primes: the environment's, completed from a fixed set for L = 1.
  auto three_primes = [](const Env& e) {
    std::vector<uint64_t> q = e.q;
    for (uint64_t p : ntt_primes(10, 50, 3)) {
      if (q.size() < 3) q.push_back(p);
    }
    return q;
  };
  auto chain_rows = [](Env& e, const std::vector<uint64_t>& q, int rows) {
    return e.random([](int) { return 0; }, [&](int l) { return static_cast<int64_t>(q[l]); }, rows);
  };
  auto q_prime_of = [](const std::vector<uint64_t>& q) {
    std::vector<uint64_t> qp;
    for (uint64_t p : q) qp.push_back(static_cast<uint64_t>(montgomery_constant(kR, static_cast<int64_t>(p))));
    return qp;
  };
  t.push_back({"power_of_two_from_1_rns_chain_kernel", [=](Env& e) {
                 const std::vector<uint64_t> q = three_primes(e);
                 const PowerOfTwoTables tb = power_of_two_tables(q, k);
                 Rows in = chain_rows(e, q, 1);
                 int64_t** out = e.arena.rows(Rows(1, std::vector<int64_t>(e.n)));
                 launch_power_of_two_from_1_rns_chain_kernel(e.arena.rows(in), out, e.arena.upload(tb.pmod),
                                                             e.arena.upload(q), e.arena.upload(tb.half), e.n, e.T, e.G,
                                                             e.device);
                 const int64_t m[] = {M}, sq[] = {static_cast<int64_t>(q[0])}, h[] = {static_cast<int64_t>(tb.half[0])};
                 const int64_t* rows[] = {in[0].data()};
                 return std::pair{e.arena.download(out), one_row(e, [&](int64_t* o) {
                                    power_of_two_from_1_rns_chain(rows, o, m, sq, h, 0, e.n);
                                  })};
               }});
  for (int chains : {2, 3}) {
    t.push_back({chains == 2 ? "power_of_two_from_2_rns_chains_kernel" : "power_of_two_from_3_rns_chains_kernel",
                 [=](Env& e) {
                   const std::vector<uint64_t> q = three_primes(e);
                   const std::vector<uint64_t> qp = q_prime_of(q);
                   const PowerOfTwoTables tb = power_of_two_tables(q, k);
                   const auto& c = chains == 2 ? tb.c2 : tb.c3;
                   const auto& d = chains == 2 ? tb.d2 : tb.d3;
                   Rows in = chain_rows(e, q, chains);
                   int64_t** out = e.arena.rows(Rows(1, std::vector<int64_t>(e.n)));
                   auto launch = chains == 2 ? launch_power_of_two_from_2_rns_chains_kernel
                                             : launch_power_of_two_from_3_rns_chains_kernel;
                   launch(e.arena.rows(in), out, e.arena.upload(tb.pmod), e.arena.upload(q), e.arena.upload(qp),
                          e.arena.upload(tb.half), e.arena.upload(c), e.arena.upload(d), e.n, e.T, e.G, e.device);
                   const std::vector<int64_t> m{M}, sq(q.begin(), q.end()), sqp(qp.begin(), qp.end()),
                       h{static_cast<int64_t>(tb.half[0])};
                   std::vector<const int64_t*> rows;
                   for (auto& r : in) rows.push_back(r.data());
                   auto host = chains == 2 ? power_of_two_from_2_rns_chains : power_of_two_from_3_rns_chains;
                   return std::pair{e.arena.download(out), one_row(e, [&](int64_t* o) {
                                      host(rows.data(), o, m.data(), sq.data(), sqp.data(), h.data(), c.data(),
                                           d.data(), 0, e.n);
                                    })};
                 }});
  }
  return t;
}

std::vector<Twin> data_movement_twins() {
  std::vector<Twin> t;
  auto any = [](Env& e) {
    return e.random([](int) { return std::numeric_limits<int64_t>::min(); },
                    [](int) { return std::numeric_limits<int64_t>::max(); });
  };
  auto permutation = [](Env& e) {
    std::vector<int> index(e.n);
    for (int i = 0; i < e.n; ++i) index[i] = i;
    std::shuffle(index.begin(), index.end(), e.rng);
    return index;
  };
  t.push_back({"rotate_polynomial_kernel", [=](Env& e) {
                 Rows in = any(e);
                 const std::vector<int> index = permutation(e);
                 std::vector<int> sign(e.n);
                 for (int& s : sign) s = e.uniform(0, 2) == 0 ? -1 : 1;
                 int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                 launch_rotate_polynomial_kernel(e.arena.rows(in), out, e.arena.upload(index), e.arena.upload(sign), e.n,
                                                 e.L, e.T, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    rotate_polynomial(in[l].data(), o, index.data(), sign.data(), e.n);
                                  })};
               }});
  t.push_back({"permute_polynomial_kernel", [=](Env& e) {
                 Rows in = any(e);
                 const std::vector<int> index = permutation(e);
                 int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                 launch_permute_polynomial_kernel(e.arena.rows(in), out, e.arena.upload(index), e.n, e.L, e.T, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    permute_polynomial(in[l].data(), o, index.data(), e.n);
                                  })};
               }});
  t.push_back({"decompress_polynomial_kernel", [=](Env& e) {
                 const int factor = 4, count = e.n / factor;
                 Rows in = any(e);
                 int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(count * factor, 5)));
                 launch_decompress_polynomial_kernel(e.arena.rows(in), out, count, factor, e.L, e.T, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, count * factor, [&](int l, int64_t* o) {
                                    decompress_polynomial(in[l].data(), o, count, factor);
                                  })};
               }});
  t.push_back({"compress_polynomial_kernel", [=](Env& e) {
                 const int factor = 4, count = e.n / factor;
                 Rows in = any(e);
                 int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(count)));
                 launch_compress_polynomial_kernel(e.arena.rows(in), out, count, factor, e.L, e.T, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, count, [&](int l, int64_t* o) {
                                    compress_polynomial(in[l].data(), o, count, factor);
                                  })};
               }});
  t.push_back({"copy_tiled_by_height_kernel", [=](Env& e) {
                 const int shift = 2, sources = e.n >> shift, count = sources << shift;
                 Rows in = e.random([](int) { return -1000; }, [](int) { return 1000; }, e.L, sources);
                 int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(count)));
                 launch_copy_tiled_by_height_kernel(e.arena.rows(in), out, count, shift, e.L, e.T, e.G, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, count, [&](int l, int64_t* o) {
                                    copy_tiled_by_height(in[l].data(), o, sources, 1 << shift);
                                  })};
               }});
  t.push_back({"add_scalar_kernel", [=](Env& e) {
                 Rows in = any(e);
                 std::vector<int64_t> value(e.L);
                 for (auto& v : value) v = e.uniform(std::numeric_limits<int64_t>::min(), 0);
                 int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                 launch_add_scalar_kernel(e.arena.rows(in), out, e.arena.upload(value), e.L, e.n, e.T, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    add_scalar(in[l].data(), o, value[l], e.n);
                                  })};
               }});
  t.push_back({"add_scalar_tiled_kernel", [=](Env& e) {
                 Rows in = any(e);
                 std::vector<int64_t> value(e.L);
                 for (auto& v : value) v = e.uniform(0, std::numeric_limits<int64_t>::max());
                 int64_t** out = e.arena.rows(Rows(e.L, std::vector<int64_t>(e.n)));
                 launch_add_scalar_tiled_kernel(e.arena.rows(in), out, e.arena.upload(value), e.L, e.n, e.T, e.device);
                 return std::pair{e.arena.download(out), per_limb(e, e.L, e.n, [&](int l, int64_t* o) {
                                    add_scalar_tiled(in[l].data(), o, value[l], e.n);
                                  })};
               }});
  t.push_back({"fill_double_kernel", [](Env& e) {
                 double* out = e.arena.allocate<double>(e.n + 1);
                 e.device.fill_zero(out, 0, e.n + 1);
                 launch_fill_double_kernel(out, -2.75, e.n, e.T, e.device);
                 std::vector<double> want(e.n, -2.75);
                 want.push_back(0.0);  // the word after the count stays
                 return std::pair{as_words(e.arena.download(out, e.n + 1), 1), as_words(want, 1)};
               }});
  t.push_back({"fill_complex_double_kernel", [](Env& e) {
                 auto* out = e.arena.allocate<std::complex<double>>(e.n + 1);
                 e.device.fill_zero(out, 0, 2 * (e.n + 1));
                 launch_fill_complex_double_kernel(out, {1.5, -0.25}, e.n, e.T, e.device);
                 std::vector<double> got, want;
                 for (const auto& z : e.arena.download(out, e.n + 1)) {
                   got.push_back(z.real());
                   got.push_back(z.imag());
                 }
                 for (int i = 0; i < e.n; ++i) {
                   want.push_back(1.5);
                   want.push_back(-0.25);
                 }
                 want.push_back(0.0);
                 want.push_back(0.0);
                 return std::pair{as_words(got, 1), as_words(want, 1)};
               }});
  return t;
}

std::vector<Twin> all_twins() {
  std::vector<Twin> all;
  for (auto family : {montgomery_twins, conversion_twins, decoding_twins, power_of_two_twins, data_movement_twins}) {
    for (Twin& t : family()) all.push_back(std::move(t));
  }
  return all;
}

// ---- fixtures ----

class KernelTwins : public ::testing::Test {
 protected:
  void SetUp() override { set_cuda_device(0); }
  void TearDown() override { (void)cudaGetLastError(); }

  // Moduli of L limbs of different sizes (59, 50 and 30 bits), all NTT-friendly for N = 2^10.
  static std::vector<uint64_t> primes(int L) {
    const std::vector<uint64_t> all{ntt_primes(10, 59, 1)[0], ntt_primes(10, 50, 1)[0], ntt_primes(10, 30, 1)[0]};
    return {all.begin(), all.begin() + L};
  }

  Env make_env(DeviceArena& arena, int L, int n, int T, int G, uint64_t seed) {
    Env e{L, n, T, G, {}, {}, {}, {}, {}, nullptr, nullptr, nullptr, nullptr, nullptr, std::mt19937_64(seed), device,
          arena};
    e.q = primes(L);
    for (uint64_t p : e.q) {
      const auto sp = static_cast<int64_t>(p);
      e.two_q.push_back(2 * p);
      e.half.push_back(p >> 1);
      e.q_prime.push_back(static_cast<uint64_t>(montgomery_constant(kR, sp)));
      e.c.push_back(static_cast<uint64_t>(mul_mod(kR % sp, kR % sp, sp)));
    }
    e.d_q = arena.upload(e.q);
    e.d_two_q = arena.upload(e.two_q);
    e.d_half = arena.upload(e.half);
    e.d_q_prime = arena.upload(e.q_prime);
    e.d_c = arena.upload(e.c);
    return e;
  }

  CudaDevice device{0};
};

TEST_F(KernelTwins, EveryKernelEqualsItsHostTwinWordForWord) {
  const std::vector<Twin> twins = all_twins();
  uint64_t seed = 1;
  for (int L : {1, 3}) {
    for (int T : {1, 32, 512, 1024}) {
      for (int G : {1, 4}) {
        // no multiple of T x G (nor of 4, the sampling block, nor of the tiling factors)
        const int n = T * G + 1003;
        for (const Twin& twin : twins) {
          DeviceArena arena(device);
          Env e = make_env(arena, L, n, T, G, seed++);
          auto [got, want] = twin.run(e);
          ASSERT_EQ(got.size(), want.size()) << twin.kernel << " " << where(e);
          for (std::size_t l = 0; l < got.size(); ++l) {
            ASSERT_EQ(got[l].size(), want[l].size()) << twin.kernel << " " << where(e);
            for (std::size_t i = 0; i < got[l].size(); ++i)
              ASSERT_EQ(got[l][i], want[l][i]) << twin.kernel << " " << where(e) << " row " << l << " word " << i;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::fhe
