// Test helper of the device kernel suites: device memory of one test (uploads, row tables,
// downloads), released in stream order when the test ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "ostrel/cuda/cuda_device.h"

namespace ostrel::fhe {

// Residue rows on the host; R = 2^62, the Montgomery radix of the kernels.
using Rows = std::vector<std::vector<int64_t>>;
inline constexpr int64_t kR = int64_t{1} << 62;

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
    // The device row pointers behind a table made by rows().
    const std::vector<int64_t*>& row_pointers(int64_t** table) const { return tables_.at(table).first; }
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

}  // namespace ostrel::fhe
