// CudaData: where an object lives (host, a device, or a stream-ordered copy in flight), on which
// device, and the moves between host and device memory. Composite objects, whose data lives
// only in their parts, use the implementations here: every move is applied to the parts first.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ostrel::fhe {

class CudaDevice;

enum class DataLocation : uint8_t {
    host = 0,
    device = 1,
    to_host = 3,    // copy to the host in flight on the held device's stream
    to_device = 4,  // copy to a device in flight on the held device's stream
};

class CudaData {
public:
    CudaData(const CudaData&) = delete;
    CudaData& operator=(const CudaData&) = delete;

    DataLocation location() const { return location_; }
    int32_t device_id() const { return device_id_; }
    // The CudaDevice carrying an in-flight copy; empty in the settled locations.
    const std::shared_ptr<CudaDevice>& device() const { return device_; }
    bool is_cuda() const { return location_ == DataLocation::device; }

    // Synchronous moves. A move that fails leaves the object where it was.
    virtual void to_cpu();
    virtual void to_cuda(int32_t device_id);
    // Stream-ordered moves; the engine settles them with mark_on_host / mark_on_device after
    // synchronizing the stream.
    virtual void to_cpu_async(std::shared_ptr<CudaDevice> device);
    virtual void to_cuda_async(std::shared_ptr<CudaDevice> device);
    // The directly owned parts, which every move visits before the owner.
    virtual std::vector<CudaData*> children() = 0;
    virtual void mark_on_device(int32_t device_id);
    virtual void mark_on_host();

protected:
    struct LocationState {
        DataLocation location;
        int32_t device_id;
        std::shared_ptr<CudaDevice> device;
        bool operator==(const LocationState&) const = default;
    };

    CudaData() = default;
    ~CudaData() = default;

    LocationState location_state() const { return {location_, device_id_, device_}; }

    // For a composite built from parts that were placed one by one: it lives where they do, on the
    // host when all are there, on their device when every part is on it or on its way there. A part
    // still arriving leaves the whole object in flight to that device, so that its next placement
    // waits for the copies and settles every part. False, changing nothing, when the parts are
    // neither all on the host nor all bound for one device.
    bool take_location_of_parts();
    void set_location_state(DataLocation location, int32_t device_id, std::shared_ptr<CudaDevice> device) noexcept;

    // Undoes a stream-ordered move that succeeded on this object while a sibling's failed, so
    // that the owner's failed move leaves every part where it was. `before` is the state
    // before the move.
    virtual void cancel_async_move(const LocationState& before) noexcept;

private:
    DataLocation location_ = DataLocation::host;
    int32_t device_id_ = 0;
    std::shared_ptr<CudaDevice> device_;
};

}  // namespace ostrel::fhe
