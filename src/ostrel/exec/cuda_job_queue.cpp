/*
 * Supplies the queue's device storage and host transfers, and ends the life of queued jobs.
 * Storage and copies use the lane held in `device` at the time of the call; since that member can
 * change during a callback, code that needs one lane throughout keeps its own pointer. Jobs enter
 * queue_ through the header's enqueue; flush runs them, while abandon, also called by the
 * destructor, drops them.
 */
#include "ostrel/exec/cuda_job_queue.h"

#include <utility>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/data/polynomial_cuda.h"

namespace ostrel::fhe {

std::unique_ptr<Polynomial> CudaJobQueue::new_polynomial(uint8_t rows, uint32_t length, DataFlags flags,
                                                         uint16_t moduli_id) const {
    return PolynomialCUDA::allocate(rows, length, flags, moduli_id, device);
}

std::unique_ptr<DoublePolynomial> CudaJobQueue::new_double_polynomial(uint32_t n) const {
    return std::make_unique<DoublePolynomialCUDA>(n, device);
}

std::unique_ptr<ComplexDoublePolynomial> CudaJobQueue::new_complex_double_polynomial(uint32_t n) const {
    return std::make_unique<ComplexDoublePolynomialCUDA>(n, device);
}

int32_t CudaJobQueue::memory_device_id() const { return device->device_id; }

std::shared_ptr<double> CudaJobQueue::new_value_array(std::size_t n) const {
    std::shared_ptr<CudaDevice> lane = device;
    double* memory = lane->allocate<double>(n);
    // The deleter owns the lane, so the array is freed on the stream that allocated it even after
    // `device` has moved on. It must not throw, because it runs from shared_ptr's destructor.
    return std::shared_ptr<double>(memory, [lane](double* p) {
        try {
            lane->free(p);
        } catch (...) {
            // The stream has failed; the runtime reports it at the next wait.
        }
    });
}

void CudaJobQueue::copy_from_host(const double* host, double* out, std::size_t n) const {
    device->copy_to_device(host, out, n);
}

void CudaJobQueue::copy_within(const double* in, double* out, std::size_t n) const {
    device->copy_on_device(in, out, n);
}

void CudaJobQueue::write_to_host(double* host, std::size_t n, const std::function<void(double*)>& write) {
    // `write` ends the operation, which moves the queue back to lane 0: the copy reads the lane written.
    const std::shared_ptr<CudaDevice> lane = device;
    // Allocated before `write` can change the lane; n must fit in 32 bits.
    std::unique_ptr<DoublePolynomial> on_device = new_double_polynomial(static_cast<uint32_t>(n));
    try {
        write(on_device->data());
    } catch (...) {
        // Jobs queued before the error may still name this array, so it is released behind them.
        release(on_device.release());
        throw;
    }
    // The copy waits for the stream: nothing reads the array any more, and it goes at once.
    lane->copy_to_host(on_device->data(), host, n);
}

void CudaJobQueue::read_from_host(const double* host, std::size_t n, const std::function<void(const double*)>& read) {
    std::unique_ptr<DoublePolynomial> copy = new_double_polynomial(static_cast<uint32_t>(n));
    device->copy_to_device(host, copy->data(), n);
    try {
        read(copy->data());
    } catch (...) {
        release(copy.release());
        throw;
    }
    // Unlike write_to_host, nothing here has waited: the jobs made by `read` may still be pending,
    // so the copy goes behind them.
    release(copy.release());
}

CudaJobQueue::CudaJobQueue(std::shared_ptr<CudaDevice> device, bool async, const CudaQueueCounts& counts)
    : device(std::move(device)),
      async(async),
      thread_count(counts.thread_count),
      ntt_thread_count(counts.ntt_thread_count),
      random_thread_count(counts.random_thread_count),
      grid_size(counts.grid_size),
      coefficient_count(int32_t{1} << counts.log_coefficient_count),
      log_coefficient_count(counts.log_coefficient_count),
      fft_length(int32_t{1} << counts.log_fft_length),
      log_fft_length(counts.log_fft_length) {}

CudaJobQueue::~CudaJobQueue() { abandon(); }

void CudaJobQueue::abandon() noexcept {
    for (QueuedDeviceJob& entry : queue_) drop_unrun(entry.job);
    queue_.clear();
}

void CudaJobQueue::flush() {
    // In async mode enqueue never fills the queue.
    if (async || queue_.empty()) return;
    run_queued_jobs(queue_, grid_size);
}

}  // namespace ostrel::fhe
