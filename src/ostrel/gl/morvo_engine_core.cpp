/*
 * Does the polynomial-level work of the GL engine: it makes texts, keys and samples, and turns
 * arithmetic steps and transforms into jobs for one executor. The constructor picks that executor
 * from the mode, and the polynomials and constant tables handed to it must lie in its memory. Jobs
 * may still be pending when a primitive returns, so results can be read only after
 * finish_operation, and temporaries go through release instead of being deleted. An Operation
 * object drops the pending work when an exception leaves its scope, and a HostSection lends the
 * core to the serial backend for a while.
 */
#include "ostrel/gl/morvo_engine_core.h"

#include <algorithm>
#include <stdexcept>

#include "ostrel/gl/release_jobs_4d.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

namespace {

// The key-form flag marks a row that holds one value per (width, depth) position instead of one
// per word of a full limb. Word counts and the choice of multiplication kernel depend on it, so a
// wrong flag means a wrong row length.
bool tiled(const Poly4& p) { return (p.flags() & data_flag::gl_key_form) != 0; }

constexpr DataFlags kSampleFlags = data_flag::light;  // 64: a sampling temporary

// Called inside the initializer of parameters_, so an unsupported mode throws before the
// parameters are built from the configuration.
const MorvoConfig& built_mode(const MorvoConfig& config) {
    if (config.mode != morvo_mode::cpu && config.mode != morvo_mode::parallel && config.mode != morvo_mode::gpu)
        throw std::invalid_argument("The GL engine core runs in the cpu, parallel and gpu modes only.");
    return config;
}

// The primitives take their outputs by const reference, while the executor wants a mutable
// pointer. Use this for outputs and accumulators only, and only on objects that were not
// themselves declared const.
Poly4* mut(const Poly4& p) { return const_cast<Poly4*>(&p); }

// Debug checks of the primitives' row arguments: rows [first, first + n) of p exist.
bool has_rows(const Poly4& p, int first, int n) { return first >= 0 && n >= 0 && first + n <= p.row_count(); }
// The per-prime tables of rows m .. m + n - 1 exist.
bool has_primes(const MorvoParameters& parameters, int32_t m, int n) {
    // The signs are tested first, so both casts are exact and the sum cannot overflow an int. With
    // a chain of 10 primes, m = 7 and n = 3 pass (10 <= 10), while n = 4 fails.
    return m >= 0 && n >= 0 && static_cast<size_t>(m) + static_cast<size_t>(n) <= parameters.prime_chain().size();
}

}  // namespace

// The serial backend is built in each mode, not just for cpu: it also supplies the word counts of
// tiled and full rows to the samplers and takes over inside a HostSection. Its last argument,
// width times depth length, is widened to 64 bits before the multiplication so that the product
// cannot overflow an int.
MorvoEngineCore::MorvoEngineCore(const MorvoConfig& config)
    : parameters_(built_mode(config)),
      context_(config),
      partition_cache_(context_),
      sampler_(parameters_.thread_count(), static_cast<int>(parameters_.limb_size())),
      serial_(std::make_unique<SerialBackend4D>(
          parameters_.log_width(), parameters_.width(), parameters_.log_height(), parameters_.height(),
          parameters_.log_depth_count(), parameters_.depth_length(), parameters_.depth_count(), parameters_.limb_size(),
          int64_t{parameters_.width()} * parameters_.depth_length())) {
    serial_->set_table_source(&context_);
    parallel_ = config.mode == morvo_mode::parallel;
    gpu_ = config.mode == morvo_mode::gpu;
    if (parallel_) {
        scheduler_ = std::make_unique<JobScheduler4D>(parameters_.thread_count(), parameters_.log_width(),
                                                      parameters_.log_height(), parameters_.log_depth_count());
        scheduler_->set_table_source(&context_);
        limbs_ = scheduler_.get();
    }
    if (gpu_) {
        // Every lane is a stream of its own on the first configured device; the work stays on lane 0. A
        // failure from here on unwinds the members, which free their device copies.
        const int device_id = parameters_.device_id(0);
        // At least one lane is made even when the configured count is zero, because the uploads
        // and the queue below use lanes_[0].
        for (int i = 0; i < std::max(1, parameters_.lane_count()); ++i)
            lanes_.push_back(std::make_shared<CudaDevice>(device_id));
        context_.to_device(lanes_[0]);
        sampler_.to_device(lanes_[0]);
        // Waits for the context and sampler uploads before a queue exists that could launch work
        // reading them.
        lanes_[0]->sync();
        queue_ = std::make_unique<CudaJobQueue4D>(lanes_[0], parameters_.thread_count(),
                                                  parameters_.cuda_grid_size_multiplier(), parameters_.log_width(),
                                                  parameters_.log_height(), parameters_.log_depth_count());
        queue_->set_table_source(&context_);
        limbs_ = queue_.get();
    }
}

MorvoEngineCore::~MorvoEngineCore() = default;

SerialBackend4D& MorvoEngineCore::serial_backend() {
    // A direct serial call runs immediately, so it is allowed only when nothing staged could be
    // overtaken: the serial backend is the current executor, or the scheduler is current and has
    // no work waiting. With the CUDA queue as executor the call throws.
    const bool at_once = limbs_ == serial_.get() || (limbs_ == scheduler_.get() && scheduler_->empty());
    if (!at_once) throw std::logic_error("A serial kernel was reached outside the engine's executor.");
    return *serial_;
}

// ---- lanes and the end of an operation ----

void MorvoEngineCore::set_lane(int lane) {
    // The scheduler and the queue follow the same lane number, so work handed over next lands on
    // that lane. In gpu mode the number indexes lanes_ and must be below the lane count.
    current_lane_ = lane;
    if (scheduler_) scheduler_->switch_lane(lane);
    if (queue_) queue_->device = lanes_[lane];
}

void MorvoEngineCore::raise_floor() {
    if (staged()) scheduler_->raise_floor();
}

// Ends an operation: staged work runs first and the lanes are joined, then queued work is flushed,
// and the core goes back to lane 0 for the next operation. In cpu mode there is neither scheduler
// nor queue, so only the lane is reset. Exceptions from the jobs surface here, not at the
// primitive that handed the work over.
void MorvoEngineCore::finish_operation() {
    if (scheduler_) {
        if (staging_failed_) {
            // A temporary could not be staged for release: the work of the operation was dropped.
            staging_failed_ = false;
            scheduler_->abandon();
            throw std::bad_alloc();
        }
        scheduler_->run();
        scheduler_->join_lanes();
    }
    if (queue_) {
        if (staging_failed_) {
            // A temporary could not be queued for release: the work of the operation was dropped.
            staging_failed_ = false;
            queue_->abandon();
            throw std::bad_alloc();
        }
        // A flush that throws leaves the queue empty.
        queue_->flush();
    }
    set_lane(0);
}

// Runs from a destructor during unwinding, hence noexcept. The failure flag is cleared along with
// the work, otherwise the next operation would end in std::bad_alloc for a failure that was not
// its own.
void MorvoEngineCore::abandon_operation() noexcept {
    staging_failed_ = false;
    if (scheduler_) scheduler_->abandon();
    if (queue_) queue_->abandon();
    current_lane_ = 0;
    if (queue_) queue_->device = lanes_[0];
}

// Runs what is staged without ending the operation: the lanes are not joined and the current lane
// stays as it is. Does nothing when there is no scheduler or no work.
void MorvoEngineCore::run_staged() {
    if (scheduler_ && !scheduler_->empty()) scheduler_->run();
}

void MorvoEngineCore::run_queued() {
    if (queue_ && queue_->queued() != 0) queue_->flush();
}

// Pending work is finished before the switch, because the serial backend runs its jobs at once and
// would otherwise read rows that staged or queued jobs have yet to write. The old mode flags and
// executor are saved and replaced by the serial settings, so code inside the section takes the
// host branches.
MorvoEngineCore::HostSection::HostSection(MorvoEngineCore& core) : core_(core) {
    core.run_staged();
    core.run_queued();
    parallel_ = std::exchange(core.parallel_, false);
    gpu_ = std::exchange(core.gpu_, false);
    limbs_ = std::exchange(core.limbs_, core.serial_.get());
}

// Puts back the saved values rather than recomputing them from the configuration, so an inner
// section that ends inside an outer one leaves the core in serial mode.
MorvoEngineCore::HostSection::~HostSection() {
    core_.parallel_ = parallel_;
    core_.gpu_ = gpu_;
    core_.limbs_ = limbs_;
}

// Remembers how many exceptions were already in flight, so the destructor can tell a failure of
// this operation from an older one. An operation begun during unwinding starts with a count of 1:
// a normal end compares 1 > 1 and keeps the work, while a new exception makes it 2 > 1 and drops
// it.
MorvoEngineCore::Operation::Operation(MorvoEngineCore& core) noexcept
    : core_(core), exceptions_(std::uncaught_exceptions()) {}

MorvoEngineCore::Operation::~Operation() {
    if (std::uncaught_exceptions() > exceptions_) core_.abandon_operation();
}

// ---- releases ----

template <class T>
void MorvoEngineCore::release_object(std::unique_ptr<T>& p) noexcept {
    // An empty pointer is accepted, so callers can release an optional temporary without testing
    // it.
    if (!p) return;
    LimbExecutor4D& executor = limbs();
    try {
        // The executor owns the object from here on (deleted at once when it cannot take it).
        executor.release(p.release());
    } catch (...) {
        // The jobs handed over before it that read it must never run: the operation's work is dropped and
        // its end reports the failure.
        executor.abandon();
        // This function is noexcept and cannot report the failure itself. In the parallel and gpu
        // modes finish_operation sees the flag, drops whatever was handed over since, and throws
        // std::bad_alloc.
        staging_failed_ = true;
    }
}

// The overloads hand the object to the executor instead of destroying it here, because jobs handed
// over earlier may still have to read its rows. Letting a unique_ptr to such a temporary simply go
// out of scope would free memory under those jobs.
void MorvoEngineCore::release(std::unique_ptr<Polynomial4D> p) noexcept { release_object(p); }
void MorvoEngineCore::release(std::unique_ptr<Polynomial4DView> p) noexcept { release_object(p); }
void MorvoEngineCore::release(std::unique_ptr<SecretKey4D> p) noexcept { release_object(p); }
void MorvoEngineCore::release(std::unique_ptr<Plaintext4D> p) noexcept { release_object(p); }
void MorvoEngineCore::release(std::unique_ptr<Ciphertext4D> p) noexcept { release_object(p); }
void MorvoEngineCore::release(std::unique_ptr<KeySwitcher4D> p) noexcept { release_object(p); }
void MorvoEngineCore::release(std::unique_ptr<KeySwitchingKey4D> p) noexcept { release_object(p); }
void MorvoEngineCore::release(std::unique_ptr<PermutationParameters4D> p) noexcept { release_object(p); }

// Their destructors free their device copies first.
void MorvoEngineCore::release(std::unique_ptr<DecodeParameters4D> p) noexcept { release_object(p); }
void MorvoEngineCore::release(std::unique_ptr<Multiplier4D> p) noexcept { release_object(p); }

// ---- access and temporaries ----

Polynomial4D& MorvoEngineCore::polynomial(const Data4D& data, int i) const {
    // Picks the copy that the current executor works on. Nothing is uploaded on demand: an object
    // used in gpu mode must already be on the device, through move_to_device or by being created
    // there, or the checks below throw.
    if (!limbs().memory_device()) return *data.polynomial(i);
    if (!data.is_on_device() || data.device_polynomial_count() <= i)
        throw std::logic_error("MorvoEngineCore: a GL object is not on the device in gpu mode");
    return *data.device_polynomial(i);
}

std::unique_ptr<Polynomial4DView> MorvoEngineCore::view(const Data4D& data, int i, int32_t moduli_id) const {
    // The row of the object's own chain at which the chain of moduli_id begins. The view starts
    // there, so its row 0 belongs to the first prime of moduli_id.
    const int32_t first = parameters_.chain_offset(data.moduli_id(), moduli_id);
    if (limbs().memory_device()) return make_row_view(static_cast<const Polynomial4DCUDA&>(polynomial(data, i)), first);
    return make_row_view(*data.polynomial(i), first);
}

std::unique_ptr<Polynomial4D> MorvoEngineCore::new_polynomial(int32_t moduli_id, int rows, DataFlags flags, int32_t w,
                                                              int32_t h, int32_t d) const {
    // The polynomial is made in the memory of the current executor, so one created inside a
    // HostSection is a host polynomial even in gpu mode. The host constructor takes the row count
    // as eight bits, so it must not exceed 255.
    if (limbs().memory_device())
        return make_device_polynomial(rows, flags, static_cast<uint16_t>(moduli_id), w, h, d, current_device_id());
    return std::make_unique<Polynomial4D>(static_cast<uint8_t>(rows), flags, static_cast<uint16_t>(moduli_id), w, h, d);
}

std::unique_ptr<Polynomial4D> MorvoEngineCore::new_polynomial_at(int32_t moduli_id, int rows, DataFlags flags) const {
    return new_polynomial(moduli_id, rows, flags, parameters_.width(), parameters_.height(),
                          parameters_.depth_length());
}

std::unique_ptr<Polynomial4D> MorvoEngineCore::new_sample_polynomial() const {
    return new_polynomial_at(0, 1, kSampleFlags);
}

std::unique_ptr<Polynomial4D> MorvoEngineCore::new_special_polynomial() const {
    return new_polynomial_at(0, parameters_.special_prime_count(), kSampleFlags);
}

std::unique_ptr<Polynomial4D> MorvoEngineCore::new_tiled_sample_polynomial() const {
    return new_polynomial_at(0, 1, kSampleFlags | data_flag::gl_key_form);
}

std::unique_ptr<Polynomial4D> MorvoEngineCore::new_level_polynomial(int32_t moduli_id, bool t) const {
    // One row per prime of the chain. new_extended_polynomial asks for the longer, extended count
    // and sets the matching flag, so that row count and flag agree.
    return new_polynomial_at(moduli_id, parameters_.chain_count(moduli_id), t ? data_flag::gl_key_form : DataFlags{0});
}

std::unique_ptr<Polynomial4D> MorvoEngineCore::new_extended_polynomial(int32_t moduli_id, bool t) const {
    return new_polynomial_at(moduli_id, parameters_.chain_count(moduli_id, true),
                             static_cast<DataFlags>(data_flag::extended | (t ? data_flag::gl_key_form : 0)));
}

// The draw is below 3 and is shifted by -1, which gives -1, 0 or 1. The single row is not yet tied
// to a prime; tile_unsigned can spread it over the rows of a chain.
std::unique_ptr<Polynomial4D> MorvoEngineCore::sample_ternary_tiled() {
    auto p = new_tiled_sample_polynomial();
    // Shift 0: one value per (width, depth) position of the key-form row, no repeat over the height.
    limbs().add_uniform_tiled_by_height(p.get(), sampler_, 3, -1, serial_->tiled_limb_size(), 0, 0);
    return p;
}

std::unique_ptr<Polynomial4D> MorvoEngineCore::sample_gaussian() {
    auto p = new_sample_polynomial();
    limbs().add_discrete_gaussian(p.get(), sampler_, parameters_.limb_size());
    return p;
}

// Differs from sample_gaussian in the row form and, with it, the number of words drawn. The two
// must change together: a full count on a tiled row would write past its end.
std::unique_ptr<Polynomial4D> MorvoEngineCore::sample_gaussian_tiled() {
    auto p = new_tiled_sample_polynomial();
    limbs().add_discrete_gaussian(p.get(), sampler_, serial_->tiled_limb_size());
    return p;
}

// Draws each row independently below its own prime, which by the Chinese remainder theorem gives a
// uniform value modulo the product of the primes. With moduli_id 2 and three rows, the bounds are
// q[2], q[3] and q[4]. The word count follows the form of p, and the moduli come from the host
// table because they are passed by value.
void MorvoEngineCore::fill_uniform(const Poly4& p, int32_t moduli_id, bool extended) {
    const int rows = parameters_.chain_count(moduli_id, extended);
    const int64_t count = serial_->words(tiled(p));
    const std::vector<uint64_t>& q = context_.host_table(Table::moduli);
    LimbExecutor4D& x = limbs();
    for (int i = 0; i < rows; ++i) x.add_uniform(mut(p), sampler_, q[moduli_id + i], 0, count, i);
}

void MorvoEngineCore::copy_rows(const Poly4& in, const Poly4& out, int n, int a, int b) {
    OSTREL_DCHECK(has_rows(in, a, n) && has_rows(out, b, n));
    limbs().add_copy(&in, mut(out), n, a, b);
}

// The flags, chain and polynomial count are taken over unchanged, so the copy keeps the level and
// transform form of the input. The rows are copied by executor jobs, so the input must stay alive
// until those have run.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::clone_ciphertext(const Ciphertext4D& text) {
    auto out = new_ciphertext(text.flags(), text.moduli_id(), text.polynomial_count());
    for (int i = 0; i < text.polynomial_count(); ++i)
        copy_rows(polynomial(text, i), polynomial(*out, i), text.row_count());
    return out;
}

std::unique_ptr<Plaintext4D> MorvoEngineCore::clone_plaintext(const Plaintext4D& text) {
    auto out = new_plaintext(text.flags(), text.moduli_id(), text.polynomial_count());
    for (int i = 0; i < text.polynomial_count(); ++i)
        copy_rows(polynomial(text, i), polynomial(*out, i), text.row_count());
    return out;
}

// Divides by the first prime of the chain, whose residues are row 0, and drops that row.
// Subtracting row 0 makes the value divisible by that prime, so multiplying by its inverse is an
// exact division. With primes 5 and 7, the value 23 has residues 3 and 2: 2 - 3 is 6 modulo 7, the
// inverse of 5 is 3, and 6 x 3 gives 4 = (23 - 3) / 5. The input must be in coefficient form,
// since transformed rows of different primes cannot be subtracted from each other.
void MorvoEngineCore::rescale_polynomial(const Poly4& in, const Poly4& out, int32_t moduli_id, bool extended) {
    const int32_t next = parameters_.rescale_moduli_id(moduli_id);
    const int n = parameters_.chain_count(next, extended);
    sub_tiled(in, out, next, n);
    // The subtraction leaves values below 2q, and so does the multiplication that follows, so each
    // is brought back below q before the next step or the caller sees it.
    reduce(out, out, next, n);
    // The inverses are fetched from host or device memory to match the executor that will read
    // them.
    mont_enter(out, out, context_.rescale_inverses(next, limbs().memory_device()), next, n);
    reduce(out, out, next, n);
}

namespace {

// Keeps the other flags. The added bit is what distinguishes a rescaled text from an ordinary one
// on the same chain.
template <class Text>
DataFlags rescaled_flags(const Text& text) {
    return static_cast<DataFlags>(text.flags() | data_flag::rescaled);
}

}  // namespace

// The result lies on the chain of the level below: a level 5 text gets the chain of level 4 plus
// the rescaled flag. That chain must be the one rescale_polynomial derives from the input's moduli
// id, so a text that is already rescaled must not be passed here. Extended texts keep their
// extended rows, which are rescaled too.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::rescale_ciphertext(const Ciphertext4D& text) {
    const DataFlags f = rescaled_flags(text);
    auto out = new_ciphertext(f, parameters_.level_moduli_id(text.level() - 1), text.polynomial_count());
    for (int i = 0; i < text.polynomial_count(); ++i)
        rescale_polynomial(polynomial(text, i), polynomial(*out, i), text.moduli_id(), is_extended(f) != 0);
    return out;
}

std::unique_ptr<Plaintext4D> MorvoEngineCore::rescale_plaintext(const Plaintext4D& text) {
    const DataFlags f = rescaled_flags(text);
    auto out = new_plaintext(f, parameters_.level_moduli_id(text.level() - 1), text.polynomial_count());
    for (int i = 0; i < text.polynomial_count(); ++i)
        rescale_polynomial(polynomial(text, i), polynomial(*out, i), text.moduli_id(), is_extended(f) != 0);
    return out;
}

// ---- data objects ----

template <class Object>
std::unique_ptr<Object> MorvoEngineCore::placed(std::unique_ptr<Object> object) const {
    // Only storage is requested on the device, with no upload, because the rows are to be written
    // by the jobs that follow.
    if (limbs().memory_device()) object->allocate(current_device_id());
    return object;
}

template <class Text>
std::unique_ptr<Text> MorvoEngineCore::new_text(DataFlags flags, int32_t moduli_id, int count) const {
    return placed(std::make_unique<Text>(parameters_, flags, moduli_id, count));
}

// The template body is in this source file, so code elsewhere that calls new_text can link only
// against these two instantiations. A further text type needs its own line.
template std::unique_ptr<Plaintext4D> MorvoEngineCore::new_text<Plaintext4D>(DataFlags, int32_t, int) const;
template std::unique_ptr<Ciphertext4D> MorvoEngineCore::new_text<Ciphertext4D>(DataFlags, int32_t, int) const;

std::unique_ptr<SecretKey4D> MorvoEngineCore::new_secret_key(DataFlags flags, int32_t moduli_id) const {
    return placed(std::make_unique<SecretKey4D>(parameters_, flags, moduli_id));
}

std::unique_ptr<KeySwitchingKey4D> MorvoEngineCore::new_key_switching_key(DataFlags flags, int32_t moduli_id,
                                                                          int count) const {
    return placed(std::make_unique<KeySwitchingKey4D>(parameters_, flags, moduli_id, count));
}

std::unique_ptr<Plaintext4D> MorvoEngineCore::new_plaintext(DataFlags flags, int32_t moduli_id, int count) const {
    return new_text<Plaintext4D>(flags, moduli_id, count);
}

std::unique_ptr<Ciphertext4D> MorvoEngineCore::new_ciphertext(DataFlags flags, int32_t moduli_id, int count) const {
    return new_text<Ciphertext4D>(flags, moduli_id, count);
}

std::unique_ptr<KeySwitcher4D> MorvoEngineCore::new_key_switcher(int32_t moduli_id) const {
    return placed(std::make_unique<KeySwitcher4D>(parameters_, moduli_id));
}

// Works in both directions: it puts the object where the current executor can read it, which
// without device memory means the host.
void MorvoEngineCore::move_to_device(CudaData4D& object) {
    if (!limbs().memory_device()) {
        // A device object from a "gpu" engine: its host rows may be stale. It moves to the host, so later
        // host operations on it cost no copy.
        if (object.is_on_device()) {
            // The download must come before the free, because the device copy may be the only
            // current one.
            object.download();
            object.free();
        }
        return;
    }
    const int d = current_device_id();
    // An object on another device travels through the host: it is downloaded and freed there, then
    // the upload below places it on the current device.
    if (object.is_on_device() && object.device_id() != d) {
        object.download();
        object.free();
    }
    // A host object (whatever device id it reads) is uploaded.
    if (!object.is_on_device()) object.upload(d);
}

// Returns constants in the executor's memory. The pointer belongs to the multiplier, so the
// multiplier must outlive the jobs that use it; passing it to release after those jobs keeps that
// order.
const uint64_t* MorvoEngineCore::multiplier_values(Multiplier4D& multiplier) {
    if (!limbs().memory_device()) return multiplier.values(false);
    // Uploaded once: a second upload would free the copy that queued jobs still read.
    if (multiplier.device() == nullptr) multiplier.to_device(lane_device());
    return multiplier.values(true);
}

// ---- primitives ----
//
// Every primitive goes to limbs(), the one choice of executor, which runs it at once ("cpu"), stages it or
// runs it at once after the staged work ("parallel"), or queues it ("gpu"), with its tables in its own
// memory.

void MorvoEngineCore::mont_enter(const Poly4& in, const Poly4& out, const uint64_t* c, int32_t m, int n, int a, int b) {
    // The convention of the primitives: m is the index of the first prime, n the number of rows,
    // and a and b the first rows read and written. Row a + i is multiplied by c[i] under prime m +
    // i, so moving the first rows does not change which primes are used.
    OSTREL_DCHECK(has_primes(parameters_, m, n) && has_rows(in, a, n) && has_rows(out, b, n));
    LimbExecutor4D& x = limbs();
    x.add_mont_enter(&in, mut(out), c, at(m), n, x.words(&in), a, b);
}

// Brings values into Montgomery form: multiplying by R squared with a Montgomery step, which
// divides by R, leaves x times R. With q = 7 and R = 16, R squared is 4; for x = 3 the product 12
// divided by 16 is 6 modulo 7, the same as 3 x 16 = 48.
void MorvoEngineCore::mont_enter_r_squared(const Poly4& in, const Poly4& out, int32_t m, int n) {
    mont_enter(in, out, limb_table(Table::r_squared, m), m, n);
}

void MorvoEngineCore::make_signed(const Poly4& in, const Poly4& out, int32_t m, int n) {
    OSTREL_DCHECK(has_primes(parameters_, m, n) && has_rows(in, 0, n) && has_rows(out, 0, n));
    LimbExecutor4D& x = limbs();
    x.add_make_signed(&in, mut(out), at(m), n, x.words(&in));
}

void MorvoEngineCore::make_unsigned(const Poly4& in, const Poly4& out, int32_t m, int n) {
    OSTREL_DCHECK(has_primes(parameters_, m, n) && has_rows(in, 0, n) && has_rows(out, 0, n));
    limbs().add_make_unsigned_reduce(&in, mut(out), at(m), n);
}

// Two rows of the same form go to the plain kernel; a full row times a tiled one needs the kernel
// that repeats each tiled value over the height. When only one operand is tiled it must be passed
// second, which costs nothing because the product commutes.
void MorvoEngineCore::mont_mult(const Poly4& a, const Poly4& b, const Poly4& out, int32_t m, int n, int a0, int b0) {
    // A height-tiled a takes a height-tiled b.
    OSTREL_DCHECK(!tiled(a) || tiled(b));
    OSTREL_DCHECK(has_primes(parameters_, m, n) && has_rows(a, a0, n) && has_rows(b, b0, n) && has_rows(out, 0, n));
    // A full row times a height-tiled one.
    if (!tiled(a) && tiled(b))
        return limbs().add_mont_mult_tiled_by_height(&a, &b, mut(out), {&context_, m}, n, a0, b0);
    limbs().add_mont_mult(&a, &b, mut(out), at(m), n, a0, b0);
}

// acc is read as well as written, so it must already hold a valid sum, for example from a first
// mont_mult.
void MorvoEngineCore::mont_mult_add(const Poly4& a, const Poly4& b, const Poly4& acc, int32_t m, int n) {
    OSTREL_DCHECK(has_primes(parameters_, m, n) && has_rows(a, 0, n) && has_rows(b, 0, n) && has_rows(acc, 0, n));
    limbs().add_mont_mult_add(&a, &b, mut(acc), at(m), n);
}

void MorvoEngineCore::mont_add(const Poly4& a, const Poly4& b, const Poly4& out, int32_t m, int n, int a0, int b0,
                               int o) {
    OSTREL_DCHECK(has_primes(parameters_, m, n) && has_rows(a, a0, n) && has_rows(b, b0, n) && has_rows(out, o, n));
    limbs().add_mont_add_reduce(&a, &b, mut(out), at(m), n, a0, b0, o);
}

void MorvoEngineCore::mont_sub(const Poly4& a, const Poly4& b, const Poly4& out, int32_t m, int n) {
    OSTREL_DCHECK(has_primes(parameters_, m, n) && has_rows(a, 0, n) && has_rows(b, 0, n) && has_rows(out, 0, n));
    limbs().add_mont_sub_reduce(&a, &b, mut(out), at(m), n);
}

// Reads n + 1 rows and writes n. With n = 2, out row 0 is a row 1 minus a row 0, and out row 1 is
// a row 2 minus a row 0. Prime m belongs to out row 0, and so to a row 1, not to the row being
// subtracted.
void MorvoEngineCore::sub_tiled(const Poly4& a, const Poly4& out, int32_t m, int n) {
    // out row i = a row i + 1 - a row 0.
    OSTREL_DCHECK(has_primes(parameters_, m, n) && has_rows(a, 0, n + 1) && has_rows(out, 0, n));
    limbs().add_sub_tiled(&a, &a, mut(out), at(m), n, 1, 0, 0);
}

void MorvoEngineCore::reduce(const Poly4& in, const Poly4& out, int32_t m, int n) {
    OSTREL_DCHECK(has_primes(parameters_, m, n) && has_rows(in, 0, n) && has_rows(out, 0, n));
    limbs().add_reduce_2q_to_q(&in, mut(out), at(m), n);
}

void MorvoEngineCore::negate(const Poly4& in, const Poly4& out, int32_t m, int n) {
    OSTREL_DCHECK(has_primes(parameters_, m, n) && has_rows(in, 0, n) && has_rows(out, 0, n));
    limbs().add_negate_make_unsigned(&in, mut(out), at(m), n);
}

// Spreads the one row k of src over n output rows, row i reduced under prime m + i. This is how a
// single row of small values gets a residue for each prime of a chain.
void MorvoEngineCore::tile_unsigned(const Poly4& src, const Poly4& out, int32_t m, int n, int k) {
    OSTREL_DCHECK(has_primes(parameters_, m, n) && has_rows(src, k, 1) && has_rows(out, 0, n));
    limbs().add_tile_unsigned_reduce(&src, mut(out), at(m), n, k, 0);
}

void MorvoEngineCore::add_tiled(const Poly4& a, const Poly4& b, const Poly4& out, int32_t m, int n) {
    OSTREL_DCHECK(has_primes(parameters_, m, n) && has_rows(a, 0, n) && has_rows(b, 0, 1) && has_rows(out, 0, n));
    limbs().add_add_tiled(&a, &b, mut(out), at(m), n);
}

void MorvoEngineCore::mont_sub_enter(const Poly4& a, const Poly4& b, const Poly4& out, const uint64_t* c, int32_t m,
                                     int n, int a0, int b0, int o) {
    OSTREL_DCHECK(has_primes(parameters_, m, n) && has_rows(a, a0, n) && has_rows(b, b0, n) && has_rows(out, o, n));
    limbs().add_mont_sub_enter_reduce(&a, &b, mut(out), c, at(m), n, a0, b0, o);
}

// Subtracts row t of a from rows 0 to n - 1 of the same polynomial and multiplies row i by c[i].
// Unlike sub_tiled, the subtracted row can be chosen and the rows read are not shifted by one.
void MorvoEngineCore::mont_sub_tiled_enter(const Poly4& a, int t, const Poly4& out, const uint64_t* c, int32_t m,
                                           int n) {
    OSTREL_DCHECK(has_primes(parameters_, m, n) && has_rows(a, 0, n) && has_rows(a, t, 1) && has_rows(out, 0, n));
    limbs().add_mont_sub_tiled_enter(&a, &a, mut(out), c, at(m), n, 0, t, 0);
}

void MorvoEngineCore::mont_enter_tiled(const Poly4& src, int s, const Poly4& out, const uint64_t* c, int32_t m, int n) {
    OSTREL_DCHECK(has_primes(parameters_, m, n) && has_rows(src, s, 1) && has_rows(out, 0, n));
    limbs().add_mont_enter_tiled(&src, mut(out), c, at(m), n, s, 0);
}

// Adds the multiples of row s to what acc already holds. The first term of a sum can be written
// with mont_enter_tiled, which overwrites its output and so needs no cleared accumulator.
void MorvoEngineCore::mont_enter_tiled_add(const Poly4& src, int s, const Poly4& acc, const uint64_t* c, int32_t m,
                                           int n) {
    OSTREL_DCHECK(has_primes(parameters_, m, n) && has_rows(src, s, 1) && has_rows(acc, 0, n));
    limbs().add_mont_enter_tiled_add(&src, mut(acc), c, at(m), n, s, 0);
}

// Here c and m describe the whole chain and are advanced together with the rows. With m = 5, first
// = 2 and n = 3, acc rows 2 to 4 get constants c[2] to c[4] under primes 7 to 9.
void MorvoEngineCore::mont_enter_tiled_add_reduce(const Poly4& src, int s, const Poly4& acc, const uint64_t* c,
                                                  int32_t m, int first, int n) {
    mont_enter_tiled_add_reduce_rows(src, s, acc, c + first, m + first, first, n);
}

// Here c and m already belong to the first row written, and first moves only the position in acc:
// row first + i uses c[i] and prime m + i. Use this form when the rows of acc do not line up with
// the prime indices.
void MorvoEngineCore::mont_enter_tiled_add_reduce_rows(const Poly4& src, int s, const Poly4& acc, const uint64_t* c,
                                                       int32_t m, int first, int n) {
    OSTREL_DCHECK(has_primes(parameters_, m, n) && has_rows(src, s, 1) && has_rows(acc, first, n));
    limbs().add_mont_enter_tiled_add_reduce(&src, mut(acc), c, at(m), n, s, first);
}

void MorvoEngineCore::mont_matmul(const Poly4& A, const Poly4& B, const Poly4& out, int32_t m, int n) {
    OSTREL_DCHECK(has_primes(parameters_, m, n));
    limbs().add_mont_matmul(&A, &B, mut(out), {&context_, m}, n);
}

void MorvoEngineCore::copy_tiled_by_height(const Poly4& in, const Poly4& out, int n) {
    // Shifting a word index by log_height drops the height coordinate, which runs fastest, so a
    // whole run of output words reads the same tiled word. With a height of 16 the shift is 4, and
    // words 32 to 47 take word 2.
    limbs().add_gather<CopyTiledByHeightJob>(&in, mut(out), {.shift = parameters_.log_height()}, n,
                                             limbs().limb_words());
}

void MorvoEngineCore::transpose(const Poly4& in, const Poly4& out, int n) { limbs().add_transpose(&in, mut(out), n); }

// The index and sign tables are read when the job runs, not when it is handed over. Temporary
// tables must therefore go through release after this call.
void MorvoEngineCore::width_permute(const Poly4& in, const Poly4& out, const PermutationParameters4D& index,
                                    const PermutationParameters4D& sign, int n) {
    limbs().add_width_permute(&in, mut(out), index, sign, n);
}

void MorvoEngineCore::height_permute(const Poly4& in, const Poly4& out, const PermutationParameters4D& index,
                                     const PermutationParameters4D& sign, int n) {
    limbs().add_height_permute(&in, mut(out), index, sign, n);
}

void MorvoEngineCore::depth_permute(const Poly4& in, const Poly4& out, const PermutationParameters4D& index, int n) {
    limbs().add_depth_permute(&in, mut(out), index, n);
}

// ---- transforms ----

void MorvoEngineCore::width_ntt(const Poly4& in, const Poly4& out, int32_t m, int n) {
    // The last argument selects the direction, here and in the other transform wrappers: false is
    // forward, true is inverse.
    limbs().add_width_transform(&in, mut(out), {&context_, m}, n, false);
}

void MorvoEngineCore::width_intt(const Poly4& in, const Poly4& out, int32_t m, int n) {
    limbs().add_width_transform(&in, mut(out), {&context_, m}, n, true);
}

void MorvoEngineCore::split_ntt(const Poly4& in, const Poly4& out, int32_t m, int n) {
    limbs().add_split_transform(&in, mut(out), {&context_, m}, n, false);
}

void MorvoEngineCore::split_intt(const Poly4& in, const Poly4& out, int32_t m, int n) {
    limbs().add_split_transform(&in, mut(out), {&context_, m}, n, true);
}

void MorvoEngineCore::height_ntt(const Poly4& in, const Poly4& out, int32_t m, int n) {
    limbs().add_height_transform(&in, mut(out), {&context_, m}, n, false);
}

void MorvoEngineCore::height_intt(const Poly4& in, const Poly4& out, int32_t m, int n) {
    limbs().add_height_transform(&in, mut(out), {&context_, m}, n, true);
}

void MorvoEngineCore::depth_ntt(const Poly4& in, const Poly4& out, int32_t m, int n) {
    limbs().add_depth_transform(&in, mut(out), {&context_, m}, n, false);
}

void MorvoEngineCore::depth_intt(const Poly4& in, const Poly4& out, int32_t m, int n) {
    limbs().add_depth_transform(&in, mut(out), {&context_, m}, n, true);
}

void MorvoEngineCore::exit_ntt_2d(const Poly4& in, const Poly4& out, int32_t m, int n) {
    OSTREL_DCHECK(!tiled(in));  // full rows only
    limbs().add_mont_enter_exit(&in, mut(out), limb_table(Table::height_over_double_depth_length, m), at(m), n);
}

// Has no check for full rows, unlike the 2d and 4d exits: the 3d transform leaves out the height
// axis, so it also works on tiled rows.
void MorvoEngineCore::exit_ntt_3d(const Poly4& in, const Poly4& out, int32_t m, int n) {
    limbs().add_mont_enter_exit(&in, mut(out), limb_table(Table::width_depth_length_inverses, m), at(m), n);
}

void MorvoEngineCore::exit_ntt_4d(const Poly4& in, const Poly4& out, int32_t m, int n) {
    OSTREL_DCHECK(!tiled(in));  // full rows only
    limbs().add_mont_enter_exit(&in, mut(out), limb_table(Table::limb_size_inverses, m), at(m), n);
}

// Entering Montgomery form comes first because the transform steps work on values in that form.
// Only this first step reads in; the later ones work in place on out, so a separate input keeps
// its values.
void MorvoEngineCore::ntt_2d(const Poly4& in, const Poly4& out, int32_t m, int n) {
    mont_enter_r_squared(in, out, m, n);
    split_ntt(out, out, m, n);
    depth_ntt(out, out, m, n);
}

void MorvoEngineCore::ntt_3d(const Poly4& in, const Poly4& out, int32_t m, int n) {
    mont_enter_r_squared(in, out, m, n);
    width_ntt(out, out, m, n);
    depth_ntt(out, out, m, n);
}

// Adds the height axis to the steps of ntt_3d and therefore needs full rows.
void MorvoEngineCore::ntt_4d(const Poly4& in, const Poly4& out, int32_t m, int n) {
    mont_enter_r_squared(in, out, m, n);
    width_ntt(out, out, m, n);
    height_ntt(out, out, m, n);
    depth_ntt(out, out, m, n);
}

// Undoes the axis steps of ntt_2d in reverse order. The exit comes last and uses one constant per
// prime, so scaling and leaving Montgomery form take a single multiplication.
void MorvoEngineCore::intt_2d(const Poly4& in, const Poly4& out, int32_t m, int n) {
    depth_intt(in, out, m, n);
    split_intt(out, out, m, n);
    exit_ntt_2d(out, out, m, n);
}

void MorvoEngineCore::intt_3d(const Poly4& in, const Poly4& out, int32_t m, int n) {
    depth_intt(in, out, m, n);
    width_intt(out, out, m, n);
    exit_ntt_3d(out, out, m, n);
}

// Mirrors ntt_4d: depth, height, width, then the exit. A change to the axis order of one must be
// made in the other.
void MorvoEngineCore::intt_4d(const Poly4& in, const Poly4& out, int32_t m, int n) {
    depth_intt(in, out, m, n);
    height_intt(out, out, m, n);
    width_intt(out, out, m, n);
    exit_ntt_4d(out, out, m, n);
}

// Applies one transform to each polynomial of a text and records the new form in the flags of the
// result. The current form is not checked, so a text already in the target form would be
// transformed twice; the caller has to look at the flags first.
template <class Text>
std::unique_ptr<Text> MorvoEngineCore::transform_text(const Text& text, DataFlags set, DataFlags clear,
                                                      void (MorvoEngineCore::*step)(const Poly4&, const Poly4&, int32_t,
                                                                                    int)) {
    const auto flags = static_cast<DataFlags>((text.flags() | set) & ~clear);
    auto out = new_text<Text>(flags, text.moduli_id(), text.polynomial_count());
    for (int i = 0; i < text.polynomial_count(); ++i)
        (this->*step)(polynomial(text, i), polynomial(*out, i), text.moduli_id(), text.row_count());
    return out;
}

// The forward wrappers set the bit of their form and clear nothing. Step and flag must name the
// same form, since later code knows the form of a text only from its flags.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::ntt_2d_ciphertext(const Ciphertext4D& c) {
    return transform_text(c, data_flag::ntt_2d, 0, &MorvoEngineCore::ntt_2d);
}
std::unique_ptr<Plaintext4D> MorvoEngineCore::ntt_2d_plaintext(const Plaintext4D& p) {
    return transform_text(p, data_flag::ntt_2d, 0, &MorvoEngineCore::ntt_2d);
}
std::unique_ptr<Plaintext4D> MorvoEngineCore::ntt_3d_plaintext(const Plaintext4D& p) {
    return transform_text(p, data_flag::ntt_3d, 0, &MorvoEngineCore::ntt_3d);
}
std::unique_ptr<Ciphertext4D> MorvoEngineCore::ntt_4d_ciphertext(const Ciphertext4D& c) {
    return transform_text(c, data_flag::ntt_4d, 0, &MorvoEngineCore::ntt_4d);
}
std::unique_ptr<Plaintext4D> MorvoEngineCore::ntt_4d_plaintext(const Plaintext4D& p) {
    return transform_text(p, data_flag::ntt_4d, 0, &MorvoEngineCore::ntt_4d);
}
// The inverse wrappers clear just the bit of their own form. The text must be in that form,
// otherwise the rows are changed while the flags stay as they were.
std::unique_ptr<Ciphertext4D> MorvoEngineCore::intt_2d_ciphertext(const Ciphertext4D& c) {
    return transform_text(c, 0, data_flag::ntt_2d, &MorvoEngineCore::intt_2d);
}
std::unique_ptr<Plaintext4D> MorvoEngineCore::intt_2d_plaintext(const Plaintext4D& p) {
    return transform_text(p, 0, data_flag::ntt_2d, &MorvoEngineCore::intt_2d);
}
std::unique_ptr<Plaintext4D> MorvoEngineCore::intt_3d_plaintext(const Plaintext4D& p) {
    return transform_text(p, 0, data_flag::ntt_3d, &MorvoEngineCore::intt_3d);
}
std::unique_ptr<Ciphertext4D> MorvoEngineCore::intt_4d_ciphertext(const Ciphertext4D& c) {
    return transform_text(c, 0, data_flag::ntt_4d, &MorvoEngineCore::intt_4d);
}
std::unique_ptr<Plaintext4D> MorvoEngineCore::intt_4d_plaintext(const Plaintext4D& p) {
    return transform_text(p, 0, data_flag::ntt_4d, &MorvoEngineCore::intt_4d);
}

// ---- conversions ----

void MorvoEngineCore::double_to_rns(const double* values, const Poly4& out, int32_t m, int n) {
    // values is a plain pointer that the job may read only when pending work runs, so the array
    // must stay alive and unchanged until then.
    limbs().add_double_to_rns(values, mut(out), lq_of(m), n);
}

void MorvoEngineCore::crt_to_double(const Poly4& in, double* values, const DecodeParameters4D& tables, int32_t m,
                                    int n) {
    // The doubles may be written only when pending work runs. The caller must finish that work
    // before reading values, and keep both the array and the tables alive until then.
    limbs().add_crt_to_double(&in, values, tables, lq_of(m), n);
}

}  // namespace ostrel::fhe
