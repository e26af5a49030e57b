#include "ostrel/data/cuda_data.h"

#include <utility>

#include "ostrel/cuda/cuda_device.h"

namespace ostrel::fhe {

namespace {

// Applies `move` to every part in order. When one fails, the parts already moved are put back
// in reverse order with `undo` (given a part and its state before the move) and the error
// propagates; errors of the undo itself are dropped, the first error is the one reported.
template <class State, class Move, class Undo>
void move_parts(const std::vector<CudaData*>& parts, State state_of, Move move, Undo undo) {
    std::vector<decltype(state_of(parts[0]))> before;
    before.reserve(parts.size());
    for (CudaData* part : parts) before.push_back(state_of(part));
    size_t done = 0;
    try {
        for (; done < parts.size(); ++done) move(parts[done]);
    } catch (...) {
        for (size_t i = done; i-- > 0;) {
            if (state_of(parts[i]) == before[i]) continue;  // the move did nothing there
            try {
                undo(parts[i], before[i]);
            } catch (...) {}
        }
        throw;
    }
}

}  // namespace

void CudaData::set_location_state(DataLocation location, int32_t device_id,
                                  std::shared_ptr<CudaDevice> device) noexcept {
    location_ = location;
    device_id_ = device_id;
    device_ = std::move(device);
}

void CudaData::to_cpu() {
    auto parts = children();
    move_parts(
        parts, [](CudaData* p) { return p->location_state(); }, [](CudaData* p) { p->to_cpu(); },
        [](CudaData* p, const LocationState& s) { p->to_cuda(s.device_id); });
    mark_on_host();
}

void CudaData::to_cuda(int32_t device_id) {
    auto parts = children();
    move_parts(
        parts, [](CudaData* p) { return p->location_state(); }, [&](CudaData* p) { p->to_cuda(device_id); },
        [](CudaData* p, const LocationState&) { p->to_cpu(); });
    mark_on_device(device_id);
}

void CudaData::to_cpu_async(std::shared_ptr<CudaDevice> device) {
    auto parts = children();
    move_parts(
        parts, [](CudaData* p) { return p->location_state(); }, [&](CudaData* p) { p->to_cpu_async(device); },
        [](CudaData* p, const LocationState& s) { p->cancel_async_move(s); });
    set_location_state(DataLocation::to_host, device_id_, std::move(device));
}

void CudaData::to_cuda_async(std::shared_ptr<CudaDevice> device) {
    auto parts = children();
    move_parts(
        parts, [](CudaData* p) { return p->location_state(); }, [&](CudaData* p) { p->to_cuda_async(device); },
        [](CudaData* p, const LocationState& s) { p->cancel_async_move(s); });
    set_location_state(DataLocation::to_device, device_id_, std::move(device));
}

void CudaData::mark_on_device(int32_t device_id) {
    for (CudaData* part : children()) part->mark_on_device(device_id);
    set_location_state(DataLocation::device, device_id, nullptr);
}

void CudaData::mark_on_host() {
    for (CudaData* part : children()) part->mark_on_host();
    set_location_state(DataLocation::host, 0, nullptr);
}

bool CudaData::take_location_of_parts() {
    bool on_host = false;
    bool on_device = false;
    int32_t id = 0;
    std::shared_ptr<CudaDevice> arriving;
    for (CudaData* part : children()) {
        int32_t part_id = part->device_id();
        switch (part->location()) {
            case DataLocation::host:
                on_host = true;
                continue;
            case DataLocation::to_device:
                // An in-flight part keeps its former id; its stream's device is where it is going.
                part_id = part->device()->device_id;
                if (arriving == nullptr) arriving = part->device();
                break;
            case DataLocation::device:
                break;
            default:
                return false;
        }
        if (on_device && part_id != id) return false;
        on_device = true;
        id = part_id;
    }
    if (on_host && on_device) return false;
    if (arriving != nullptr)
        set_location_state(DataLocation::to_device, id, std::move(arriving));
    else if (on_device)
        mark_on_device(id);
    return true;
}

void CudaData::cancel_async_move(const LocationState& before) noexcept {
    // The parts a stream-ordered move of this object reached are those now in flight; each
    // leaf knows the settled state its own move started from.
    try {
        for (CudaData* part : children()) {
            const DataLocation l = part->location();
            if (l == DataLocation::to_host)
                part->cancel_async_move({DataLocation::device, part->device_id(), nullptr});
            else if (l == DataLocation::to_device)
                part->cancel_async_move({DataLocation::host, part->device_id(), nullptr});
        }
    } catch (...) {
        // children() could not allocate its list; the parts stay in flight and are settled as usual.
    }
    set_location_state(before.location, before.device_id, before.device);
}

}  // namespace ostrel::fhe
