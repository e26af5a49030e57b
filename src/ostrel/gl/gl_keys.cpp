/*
 * Moves composite keys between host and device and keeps their parts together. Allocation and
 * upload of the two-part and rotation keys go through one helper that undoes a partial move, while
 * a fixed rotation key has its own rollback because its tables are placed differently.
 * Constructors take ownership of the parts and fix the level once, from a part already stored.
 */
#include "ostrel/gl/gl_keys.h"

#include <functional>

namespace ostrel::fhe {

namespace {

// Runs `step` on each part in order; when one fails, the parts this call placed are freed again, so
// the move is all or nothing.
void move_all(const std::vector<CudaData4D*>& parts, const std::function<void(CudaData4D&)>& step) {
    std::vector<CudaData4D*> placed;
    try {
        for (CudaData4D* part : parts) {
            // Read before the step, since afterwards the part is on the device either way. Parts
            // that were there before this call are left alone on failure.
            const bool before = part->is_on_device();
            step(*part);
            // Listed only after its step succeeded, so a part that throws must undo itself, as
            // FixedRotationKey4D::upload does.
            if (!before) placed.push_back(part);
        }
    } catch (...) {
        for (CudaData4D* part : placed) {
            // A failure while freeing is swallowed so that the remaining parts are still freed and
            // the first error is the one rethrown.
            try {
                part->free();
            } catch (...) {}
        }
        throw;
    }
}

// Gives a table a device copy by id unless it already has one there.
void place_table(PermutationParameters4D& table, int device_id) {
    if (table.uploaded_by_id() && table.device_id() == device_id) return;
    table.upload(device_id);
}

// Narrows to a signed byte, so a level held as byte 255 reads as -1.
int32_t level_of(const Data4D& key) { return static_cast<int8_t>(key.level()); }

}  // namespace

// The level is read from the stored member, because the parameter is null after the move. This
// relies on level_ being declared after the key, and the key must not be null.
QuadToDuoKey4D::QuadToDuoKey4D(std::unique_ptr<ConjugateTranspositionKey4D> conjugate_transposition_key,
                               std::unique_ptr<KeySwitchingKey4D> key)
    : conjugate_transposition_key_(std::move(conjugate_transposition_key)),
      key_(std::move(key)),
      level_(conjugate_transposition_key_->level()) {}

void QuadToDuoKey4D::allocate(int device_id) {
    move_all({conjugate_transposition_key_.get(), key_.get()}, [device_id](CudaData4D& p) { p.allocate(device_id); });
}

void QuadToDuoKey4D::free() {
    conjugate_transposition_key_->free();
    key_->free();
}

void QuadToDuoKey4D::upload(int device_id) {
    move_all({conjugate_transposition_key_.get(), key_.get()}, [device_id](CudaData4D& p) { p.upload(device_id); });
}

void QuadToDuoKey4D::download() {
    conjugate_transposition_key_->download();
    key_->download();
}

FixedRotationKey4D::FixedRotationKey4D(std::unique_ptr<KeySwitchingKey4D> key,
                                       std::unique_ptr<PermutationParameters4D> index_table,
                                       std::unique_ptr<PermutationParameters4D> sign_table, int32_t amount)
    : key_(std::move(key)),
      index_table_(std::move(index_table)),
      sign_table_(std::move(sign_table)),
      amount_(amount),
      level_(level_of(*key_)) {}

// Reserves memory for the switching key alone; the tables get their device copies in upload.
void FixedRotationKey4D::allocate(int device_id) { key_->allocate(device_id); }

void FixedRotationKey4D::free() {
    key_->free();
    // The tables leave the device with the key, so that the key can be placed elsewhere later.
    if (index_table_) index_table_->free_device_table();
    // Depth keys have no sign table, so this pointer may be null.
    if (sign_table_) sign_table_->free_device_table();
}

void FixedRotationKey4D::upload(int device_id) {
    // Decides the rollback below: a key that was already on the device stays there when placing a
    // table fails.
    const bool was_on_device = key_->is_on_device();
    key_->upload(device_id);
    try {
        if (index_table_) place_table(*index_table_, device_id);
        if (sign_table_) place_table(*sign_table_, device_id);
    } catch (...) {
        if (!was_on_device) {
            try {
                free();
            } catch (...) {}
        }
        throw;
    }
}

// Without width keys the level is 0, even if depth keys exist.
RotationKey4D::RotationKey4D(std::vector<std::unique_ptr<WidthFixedRotationKey4D>> width_keys,
                             std::vector<std::unique_ptr<DepthFixedRotationKey4D>> depth_keys)
    : width_keys_(std::move(width_keys)),
      depth_keys_(std::move(depth_keys)),
      level_(width_keys_.empty() ? 0 : width_keys_.front()->level()) {}

// Borrowed pointers, width keys first. Every move goes through this list, so a new kind of part
// must be added here.
std::vector<CudaData4D*> RotationKey4D::parts() const {
    std::vector<CudaData4D*> out;
    for (const auto& k : width_keys_) out.push_back(k.get());
    for (const auto& k : depth_keys_) out.push_back(k.get());
    return out;
}

void RotationKey4D::allocate(int device_id) {
    move_all(parts(), [device_id](CudaData4D& p) { p.allocate(device_id); });
}

void RotationKey4D::free() {
    for (CudaData4D* p : parts()) p->free();
}

void RotationKey4D::upload(int device_id) {
    move_all(parts(), [device_id](CudaData4D& p) { p.upload(device_id); });
}

void RotationKey4D::download() {
    for (CudaData4D* p : parts()) p->download();
}

bool RotationKey4D::is_on_device() const {
    for (CudaData4D* p : parts())
        if (!p->is_on_device()) return false;
    // A key without parts also counts as being on the device.
    return true;
}

int RotationKey4D::device_id() const { return width_keys_.empty() ? 0 : width_keys_.front()->device_id(); }

}  // namespace ostrel::fhe
