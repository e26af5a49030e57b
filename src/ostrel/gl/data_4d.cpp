/*
 * Holds a set of polynomials in host memory and, on request, a mirror of them on one CUDA device.
 * The constructor fixes the shape and row count from the parameters, the moduli id and the flags,
 * and builds the host polynomials. allocate() then makes one device block per polynomial, upload()
 * and download() copy row by row between the pairs at equal index, and free() drops the device
 * side while the host side stays. on_device_ and device_id_ record the mirror's state; download()
 * and free() throw without one, whereas upload() makes it when needed.
 */
#include "ostrel/gl/data_4d.h"

#include <stdexcept>

#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/gl/morvo_parameters.h"

namespace ostrel::fhe {

namespace {

bool is_key_kind(DataType type) {
    return type == DataType::SecretKey || type == DataType::KeySwitchingKey || type == DataType::KeySwitcher;
}

}  // namespace

Data4D::Data4D(const MorvoParameters& parameters, DataType type, DataFlags flags, int32_t moduli_id,
               int polynomial_count)
    : data_type_(type),
      flags_(flags),
      preset_(parameters.scheme_preset()),
      log_width_(static_cast<uint8_t>(parameters.log_width())),
      width_(parameters.width()),
      log_height_(static_cast<uint8_t>(parameters.log_height())),
      height_(parameters.height()),
      depth_length_(static_cast<uint16_t>(parameters.depth_length())),
      special_prime_count_(static_cast<uint8_t>(parameters.special_prime_count())),
      moduli_id_(static_cast<uint16_t>(moduli_id)),
      level_(static_cast<uint8_t>(parameters.level_of_moduli_id(moduli_id, is_rescaled(flags) != 0))),
      row_count_(static_cast<uint8_t>(parameters.chain_count(moduli_id, is_extended(flags) != 0))),
      limb_size_(parameters.limb_size()) {
    // Key kinds in the GL key form are stored with height 1, so this must run before the
    // polynomials below take their shape from height_. limb_size_ keeps the full size.
    if (is_key_kind(type) && is_gl_key_form(flags)) {
        log_height_ = 0;
        height_ = 1;
    }
    // Checked before reserve(), where a negative int would convert to a huge unsigned size.
    if (polynomial_count < 0) throw std::invalid_argument("The given polynomial count is invalid.");
    polynomials_.reserve(polynomial_count);
    for (int i = 0; i < polynomial_count; ++i)
        polynomials_.push_back(
            std::make_unique<Polynomial4D>(row_count_, flags_, moduli_id_, width_, height_, depth_length_));
}

Data4D::~Data4D() {
    device_polynomials_.clear();  // each releases its block on its device
    polynomials_.clear();
}

void Data4D::allocate(int device_id) {
    if (on_device_) throw std::runtime_error("Already allocated on device");
    CudaDeviceGuard guard(device_id);
    // Built in a local vector, so a failure midway destroys the polynomials made so far and leaves
    // this object marked as not allocated.
    std::vector<std::unique_ptr<Polynomial4DCUDA>> made;
    made.reserve(polynomials_.size());
    // Device blocks use the full row stride, also for height-tiled objects.
    const auto stride = static_cast<size_t>(limb_size_);
    for (size_t i = 0; i < polynomials_.size(); ++i) {
        int64_t* block = cuda_malloc<int64_t>(size_t{row_count_} * stride);
        std::vector<int64_t*> rows(row_count_);
        // All rows share one block: with 3 rows and a stride of 1024 they start at words 0, 1024
        // and 2048.
        for (size_t r = 0; r < row_count_; ++r) rows[r] = block + r * stride;
        // With no rows, no pointer would carry the block to the polynomial, so it is freed here.
        if (row_count_ == 0 && block != nullptr) cuda_free(block);
        // The polynomial owns the block from here on, also when its row table fails.
        made.push_back(std::make_unique<Polynomial4DCUDA>(std::move(rows), flags_, moduli_id_, width_, height_,
                                                          depth_length_, device_id));
    }
    device_polynomials_ = std::move(made);
    on_device_ = true;
    device_id_ = device_id;
}

void Data4D::free() {
    if (!on_device_) throw std::runtime_error("Not allocated on device");
    device_polynomials_.clear();
    on_device_ = false;
    device_id_ = 0;
}

void Data4D::upload(int device_id) {
    bool allocated_here = false;
    if (!on_device_) {
        allocate(device_id);
        allocated_here = true;
    } else if (device_id != device_id_) {
        throw std::runtime_error("Device id does not match the allocated device");
    }
    try {
        CudaDeviceGuard guard(device_id_);
        for (size_t i = 0; i < polynomials_.size(); ++i) {
            const Polynomial4D& host = *polynomials_[i];
            const Polynomial4DCUDA& device = *device_polynomials_[i];
            for (size_t r = 0; r < row_count_; ++r)
                cuda_memcpy_to_device(host.row(r), device.row(r), host.coefficient_count());
        }
    } catch (...) {
        // Only an allocation made by this call is undone; an earlier one stays, possibly with some
        // rows already overwritten.
        if (allocated_here) free();
        throw;
    }
}

void Data4D::download() {
    if (!on_device_) throw std::runtime_error("Not allocated on device");
    CudaDeviceGuard guard(device_id_);
    for (size_t i = 0; i < polynomials_.size(); ++i) {
        const Polynomial4D& host = *polynomials_[i];
        const Polynomial4DCUDA& device = *device_polynomials_[i];
        for (size_t r = 0; r < row_count_; ++r)
            cuda_memcpy_to_host(device.row(r), host.row(r), host.coefficient_count());
    }
}

// An estimate in bytes: two polynomials of 3 rows and 1024 coefficients give 120 + 2 x (24576 +
// 112) = 49496. A device mirror adds only 8 per polynomial, not its blocks.
int64_t Data4D::nbytes() const {
    int64_t total = 120;
    for (const auto& p : polynomials_)
        total += int64_t{p->row_count()} * static_cast<int64_t>(p->coefficient_count()) * 8 + 112;
    return total + 8 * static_cast<int64_t>(device_polynomials_.size());
}

}  // namespace ostrel::fhe
