/*
 * Stores an object's polynomials in a host list and a device list, and moves them between the two.
 * The location kept by CudaData decides which list the accessors read. A synchronous move builds
 * the whole new list, swaps it in and deletes the old one at once. A stream-ordered move leaves
 * both lists filled until mark_on_host or mark_on_device drops the source, or cancel_async_move
 * drops the destination.
 */
#include "ostrel/data/data.h"

#include <algorithm>
#include <stdexcept>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/cuda/cuda_error.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/data/polynomial_cuda.h"

namespace ostrel::fhe {

namespace {

template <class P>
void delete_all(std::vector<P*>& list) noexcept {
    // Clearing after the deletes makes a second call harmless, which matters because the
    // destructor runs this on both lists whatever state they are in.
    for (P* p : list) delete p;
    list.clear();
}

// The check comes before build_all, whose size_t count would turn a negative number into a huge
// one.
void check_count(int polynomial_count, const DataFields& fields) {
    if (polynomial_count < 0 || fields.coeff_count < 0)
        throw std::invalid_argument("A data object needs non-negative polynomial and coefficient counts.");
}

// Builds `count` polynomials with `make`, appending each to `out` as soon as it exists; when one
// fails, those already made are deleted and `out` is left empty.
template <class P, class Make>
void build_all(std::vector<P*>& out, size_t count, Make make) {
    // With the capacity reserved, push_back cannot fail on allocation after release() has given up
    // the pointer, which would leak the polynomial.
    out.reserve(count);
    try {
        for (size_t i = 0; i < count; ++i) out.push_back(make(i).release());
    } catch (...) {
        delete_all(out);
        throw;
    }
}

}  // namespace

Data::Data(DataType type, const DataFields& fields, const std::vector<Polynomial*>& polynomials)
    : type_(type), fields_(fields) {
    for (const Polynomial* p : polynomials) {
        if (p == nullptr) throw std::invalid_argument("A data object cannot hold a null polynomial.");
        if (p->row_count() != fields.row_count || p->coeff_count() != static_cast<uint32_t>(fields.coeff_count))
            throw std::invalid_argument("A polynomial's rows do not match its data object.");
    }
    // Takes ownership last: if a check above throws, the caller still owns its polynomials. The
    // caller's list keeps the same pointers and must not delete them afterwards.
    host_polynomials_ = polynomials;
}

Data::Data(DataType type, const DataFields& fields, int polynomial_count) : type_(type), fields_(fields) {
    check_count(polynomial_count, fields);
    build_all(host_polynomials_, polynomial_count, [&](size_t) {
        return std::make_unique<Polynomial>(fields.row_count, fields.coeff_count, fields.flags, fields.moduli_id);
    });
}

Data::Data(DataType type, const DataFields& fields, int polynomial_count, int32_t device_id)
    : type_(type), fields_(fields) {
    check_count(polynomial_count, fields);
    {
        CudaDeviceGuard guard(device_id);
        build_all(device_polynomials_, polynomial_count, [&](size_t) {
            return PolynomialCUDA::allocate(fields.row_count, fields.coeff_count, fields.flags, fields.moduli_id,
                                            device_id);
        });
    }
    // The location is still host here, so this sets the label and deletes nothing.
    mark_on_device(device_id);
}

Data::Data(DataType type, const DataFields& fields, int polynomial_count, std::shared_ptr<CudaDevice> device)
    : type_(type), fields_(fields) {
    check_count(polynomial_count, fields);
    if (device == nullptr) throw std::invalid_argument("A data object on a device needs a CUDA device.");
    build_all(device_polynomials_, polynomial_count, [&](size_t) {
        return PolynomialCUDA::allocate(fields.row_count, fields.coeff_count, fields.flags, fields.moduli_id, device);
    });
    mark_on_device(device->device_id);
}

Data::~Data() {
    // Both lists can be filled while a stream-ordered move is in flight, so both are freed.
    delete_all(host_polynomials_);
    delete_all(device_polynomials_);
}

int Data::polynomial_count() const {
    // In flight in either direction the host list is filled, so it gives the count; adding both
    // lists would count each polynomial twice.
    return static_cast<int>(location() == DataLocation::device ? device_polynomials_.size() : host_polynomials_.size());
}

PolynomialBaseInterface<int64_t>* Data::polynomial(size_t i) const {
    // The index is not checked; i must be below polynomial_count().
    if (location() == DataLocation::device) return device_polynomials_[i];
    return host_polynomials_[i];
}

int64_t* Data::polynomial_row(size_t i, size_t j) const {
    if (location() == DataLocation::device) return device_polynomials_[i]->rows()[j];
    return host_polynomials_[i]->rows()[j];
}

void Data::set_flags(DataFlags flags) {
    fields_.flags = flags;
    // Device polynomials are not touched. A later move to the host builds its polynomials from
    // fields_.flags, so they get the new value then.
    for (Polynomial* p : host_polynomials_) p->set_flags(flags);
}

int64_t Data::nbytes() const {
    // Counts the memory held now, so an object in flight includes both its host and its device
    // polynomials.
    int64_t total = 104;
    for (const Polynomial* p : host_polynomials_) total += p->nbytes() + 8;
    for (const PolynomialCUDA* p : device_polynomials_) total += p->nbytes() + 8;
    return total;
}

int64_t Data::serialized_nbytes() const {
    // The int64_t factor comes first so that the product is computed in 64 bits. With 30 rows,
    // 65536 coefficients and 2 polynomials this is 34 + 31457280 = 31457314.
    return 34 + int64_t{8} * fields_.row_count * fields_.coeff_count * polynomial_count();
}

void Data::to_cpu() {
    // An object in flight is refused as well, not just one on the host.
    if (location() != DataLocation::device) throw std::runtime_error("Already allocated on host");
    // The synchronous copies do not wait for work a fork cut short: they would read memory never made.
    refuse_if_lost_at_fork(*this);
    const size_t n = static_cast<size_t>(fields_.coeff_count);
    std::vector<Polynomial*> built;
    {
        CudaDeviceGuard guard(device_id());
        build_all(built, device_polynomials_.size(), [&](size_t k) {
            auto host = std::make_unique<Polynomial>(fields_.row_count, fields_.coeff_count, fields_.flags,
                                                     fields_.moduli_id, /*zero=*/true);
            for (size_t r = 0; r < fields_.row_count; ++r)
                cuda_memcpy_to_host(device_polynomials_[k]->row(r), host->row(r), n);
            return host;
        });
    }
    // Reached once all copies have succeeded; an earlier failure deletes the new polynomials and
    // leaves the lists and the location as they were.
    host_polynomials_ = std::move(built);
    // Must be done here: mark_on_host drops the device list just for an object in the to_host
    // state, and this one is still marked device.
    delete_all(device_polynomials_);
    mark_on_host();
}

void Data::to_cuda(int32_t device_id) {
    // In flight the device list is already filled (or still owned): a second upload would
    // duplicate it.
    if (location() != DataLocation::host) throw std::runtime_error("Already allocated on device");
    const size_t n = static_cast<size_t>(fields_.coeff_count);
    std::vector<PolynomialCUDA*> built;
    {
        CudaDeviceGuard guard(device_id);
        build_all(built, host_polynomials_.size(), [&](size_t k) {
            auto dev = PolynomialCUDA::allocate(fields_.row_count, fields_.coeff_count, fields_.flags,
                                                fields_.moduli_id, device_id);
            for (size_t r = 0; r < fields_.row_count; ++r)
                cuda_memcpy_to_device(host_polynomials_[k]->row(r), dev->row(r), n);
            return dev;
        });
    }
    device_polynomials_ = std::move(built);
    // As in to_cpu, the source is deleted explicitly, because mark_on_device drops the host list
    // just when the location is to_device.
    delete_all(host_polynomials_);
    mark_on_device(device_id);
}

void Data::to_cpu_async(std::shared_ptr<CudaDevice> device) {
    if (device == nullptr) throw std::invalid_argument("A stream-ordered move needs a CUDA device.");
    const DataLocation l = location();
    // Returning without a change of state also tells move_parts that there is nothing to undo for
    // this part if a later one fails.
    if (l == DataLocation::host) return;
    if (l == DataLocation::to_host && this->device() == device) return;
    if (l != DataLocation::device) throw std::runtime_error("Not allocated on device");
    refuse_if_lost_at_fork(*this);
    // Work queued on any stream of the object's device (an engine's lanes) may still write or read it:
    // the copies and the later frees on this stream go behind that work.
    device->wait_for_device_work(device_id());

    const size_t n = static_cast<size_t>(fields_.coeff_count);
    // Each device polynomial is freed later on the stream that carries the copy out of it; the
    // handles it held are kept until every copy is queued, to put them back on failure.
    std::vector<std::shared_ptr<CudaDevice>> previous;
    previous.reserve(device_polynomials_.size());
    std::vector<Polynomial*> built;
    try {
        build_all(built, device_polynomials_.size(), [&](size_t k) {
            auto host = std::make_unique<Polynomial>(fields_.row_count, fields_.coeff_count, fields_.flags,
                                                     fields_.moduli_id, /*zero=*/true);
            PolynomialCUDA* source = device_polynomials_[k];
            // The old handle is saved before the new one is set, so a failure partway through the
            // rows is covered too: if polynomial 2 fails, previous holds three handles and
            // polynomials 0 to 2 get theirs back.
            previous.push_back(source->device());
            source->set_device(device);
            for (size_t r = 0; r < fields_.row_count; ++r) device->copy_to_host(source->row(r), host->row(r), n);
            return host;
        });
    } catch (...) {
        // The copies into the deleted host rows have completed: copy_to_host returns once the
        // bytes are in host memory.
        for (size_t k = 0; k < previous.size(); ++k) device_polynomials_[k]->set_device(std::move(previous[k]));
        throw;
    }
    host_polynomials_ = std::move(built);
    // The device list stays filled until mark_on_host. The source's device id is kept because the
    // base cancel_async_move uses it to restore a part to the device location.
    set_location_state(DataLocation::to_host, device_id(), std::move(device));
}

void Data::to_cuda_async(std::shared_ptr<CudaDevice> device) {
    if (device == nullptr) throw std::invalid_argument("A stream-ordered move needs a CUDA device.");
    const DataLocation l = location();
    // Already being on the target device is a no-op, but an object on device 0 asked to go to
    // device 1 throws below; it has to pass through the host.
    if (l == DataLocation::device && device->device_id == device_id()) return;
    if (l == DataLocation::to_device && this->device() == device) return;
    if (l != DataLocation::host) throw std::runtime_error("Already allocated on device");

    const size_t n = static_cast<size_t>(fields_.coeff_count);
    std::vector<PolynomialCUDA*> built;
    // A failure frees what was made on the stream, behind the copies already queued.
    build_all(built, host_polynomials_.size(), [&](size_t k) {
        auto dev =
            PolynomialCUDA::allocate(fields_.row_count, fields_.coeff_count, fields_.flags, fields_.moduli_id, device);
        for (size_t r = 0; r < fields_.row_count; ++r)
            device->copy_to_device(host_polynomials_[k]->row(r), dev->row(r), n);
        return dev;
    });
    device_polynomials_ = std::move(built);
    // The id stays the former one until mark_on_device sets the new one; meanwhile the held
    // stream's device tells where the data is going. The host list stays because queued copies may
    // still read it.
    set_location_state(DataLocation::to_device, device_id(), std::move(device));
}

namespace {
// Data objects are the leaves that hold device polynomials; anything else is searched through its
// children. Polynomials without a stream handle are skipped, and each stream is listed once, in
// the order first met.
void collect_streams(CudaData& object, std::vector<const CudaDevice*>& out) {
    if (const auto* data = dynamic_cast<const Data*>(&object)) {
        for (const PolynomialCUDA* p : data->device_polynomials()) {
            const CudaDevice* holder = p->device().get();
            if (holder != nullptr && std::find(out.begin(), out.end(), holder) == out.end()) out.push_back(holder);
        }
        return;
    }
    for (CudaData* part : object.children()) collect_streams(*part, out);
}
}  // namespace

// The returned pointers do not own the streams; they are valid while something, such as the
// polynomials, still holds them.
std::vector<const CudaDevice*> streams_holding(CudaData& object) {
    std::vector<const CudaDevice*> out;
    collect_streams(object, out);
    return out;
}

// Walks the same tree as collect_streams. The moves to the host call it before they allocate or
// change anything, so a refusal leaves the object as it was.
void refuse_if_lost_at_fork(CudaData& object) {
    if (const auto* data = dynamic_cast<const Data*>(&object)) {
        for (const PolynomialCUDA* p : data->device_polynomials()) {
            check_not_lost_at_fork(p->data());
            check_not_lost_at_fork(p->device_row_slot(0));
        }
        return;
    }
    for (CudaData* part : object.children()) refuse_if_lost_at_fork(*part);
}

void Data::mark_on_device(int32_t device_id) {
    // The host originals had to outlive the queued copies, so they are dropped here, once the
    // stream has been synchronized. From the other locations this just sets the label.
    if (location() == DataLocation::to_device) delete_all(host_polynomials_);
    CudaData::mark_on_device(device_id);
}

void Data::mark_on_host() {
    // Each device polynomial frees its memory on the stream it now holds, after the copies.
    if (location() == DataLocation::to_host) delete_all(device_polynomials_);
    // Comes after the test above because it overwrites the location that the test reads.
    CudaData::mark_on_host();
}

void Data::cancel_async_move(const LocationState& before) noexcept {
    // Deletes the destination and keeps the source: a cancelled upload loses its device
    // polynomials, a cancelled download its host ones. The location must be read before it is
    // restored below.
    if (location() == DataLocation::to_device) delete_all(device_polynomials_);
    if (location() == DataLocation::to_host) delete_all(host_polynomials_);
    set_location_state(before.location, before.device_id, before.device);
}

}  // namespace ostrel::fhe
