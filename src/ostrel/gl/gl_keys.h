// The GL key classes: thin composites around key-switching keys. Each owns its parts (every part is
// destroyed exactly once) and moves them together: a move to a device is all or nothing, and a fixed
// rotation key's permutation tables follow its switching key on and off the device.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/gl/data_4d.h"
#include "ostrel/gl/permutation_parameters_4d.h"

namespace ostrel::fhe {

// A key of one switching key: the Hadamard (trio to duo), transposition, conjugation and conjugate
// transposition keys.
class SingleKey4D : public CudaData4D {
public:
    SingleKey4D(std::unique_ptr<KeySwitchingKey4D> key, int32_t level) : key_(std::move(key)), level_(level) {}
    virtual ~SingleKey4D() = default;

    void allocate(int device_id) override { key_->allocate(device_id); }
    void free() override { key_->free(); }
    void upload(int device_id) override { key_->upload(device_id); }
    void download() override { key_->download(); }
    bool is_on_device() const override { return key_->is_on_device(); }
    int device_id() const override { return key_->device_id(); }

    KeySwitchingKey4D* key() const { return key_.get(); }
    int32_t level() const { return level_; }

private:
    std::unique_ptr<KeySwitchingKey4D> key_;
    int32_t level_;
};

class TrioToDuoKey4D final : public SingleKey4D {
public:
    using SingleKey4D::SingleKey4D;
};
class TranspositionKey4D final : public SingleKey4D {
public:
    using SingleKey4D::SingleKey4D;
};
class ConjugationKey4D final : public SingleKey4D {
public:
    using SingleKey4D::SingleKey4D;
};
class ConjugateTranspositionKey4D final : public SingleKey4D {
public:
    using SingleKey4D::SingleKey4D;
};

// A conjugate-transposition key of its own beside a second switching key; moves the former first.
class QuadToDuoKey4D final : public CudaData4D {
public:
    QuadToDuoKey4D(std::unique_ptr<ConjugateTranspositionKey4D> conjugate_transposition_key,
                   std::unique_ptr<KeySwitchingKey4D> key);
    virtual ~QuadToDuoKey4D() = default;

    void allocate(int device_id) override;
    void free() override;
    void upload(int device_id) override;
    void download() override;
    bool is_on_device() const override { return conjugate_transposition_key_->is_on_device(); }
    int device_id() const override { return conjugate_transposition_key_->device_id(); }

    ConjugateTranspositionKey4D* conjugate_transposition_key() const { return conjugate_transposition_key_.get(); }
    KeySwitchingKey4D* key() const { return key_.get(); }
    int32_t level() const { return level_; }

private:
    std::unique_ptr<ConjugateTranspositionKey4D> conjugate_transposition_key_;
    std::unique_ptr<KeySwitchingKey4D> key_;
    int32_t level_;
};

// A rotation by `amount` along one axis: a switching key and its permutation tables (a sign table
// for the width axis only).
class FixedRotationKey4D : public CudaData4D {
public:
    virtual ~FixedRotationKey4D() = default;

    void allocate(int device_id) override;
    void free() override;
    // Uploads the switching key, then gives the tables a device copy on the same device (a table
    // already there is kept).
    void upload(int device_id) override;
    void download() override { key_->download(); }
    bool is_on_device() const override { return key_->is_on_device(); }
    int device_id() const override { return key_->device_id(); }

    KeySwitchingKey4D* key() const { return key_.get(); }
    PermutationParameters4D* index_table() const { return index_table_.get(); }
    int32_t amount() const { return amount_; }
    int32_t level() const { return level_; }

protected:
    FixedRotationKey4D(std::unique_ptr<KeySwitchingKey4D> key, std::unique_ptr<PermutationParameters4D> index_table,
                       std::unique_ptr<PermutationParameters4D> sign_table, int32_t amount);

    std::unique_ptr<KeySwitchingKey4D> key_;
    std::unique_ptr<PermutationParameters4D> index_table_;
    std::unique_ptr<PermutationParameters4D> sign_table_;
    int32_t amount_;
    int32_t level_;
};

// Rotation along the width axis by `amount`, with the width rotation tables.
class WidthFixedRotationKey4D final : public FixedRotationKey4D {
public:
    WidthFixedRotationKey4D(std::unique_ptr<KeySwitchingKey4D> key,
                            std::unique_ptr<PermutationParameters4D> index_table,
                            std::unique_ptr<PermutationParameters4D> sign_table, int32_t amount)
        : FixedRotationKey4D(std::move(key), std::move(index_table), std::move(sign_table), amount) {}

    PermutationParameters4D* sign_table() const { return sign_table_.get(); }
};

// Rotation along the depth axis by `amount`, with one index table.
class DepthFixedRotationKey4D final : public FixedRotationKey4D {
public:
    DepthFixedRotationKey4D(std::unique_ptr<KeySwitchingKey4D> key,
                            std::unique_ptr<PermutationParameters4D> index_table, int32_t amount)
        : FixedRotationKey4D(std::move(key), std::move(index_table), nullptr, amount) {}
};

// Width keys for 1, 2, 4, ... below width / 2 and depth keys for 1, 2, 4, ... below the depth count.
class RotationKey4D final : public CudaData4D {
public:
    RotationKey4D(std::vector<std::unique_ptr<WidthFixedRotationKey4D>> width_keys,
                  std::vector<std::unique_ptr<DepthFixedRotationKey4D>> depth_keys);
    virtual ~RotationKey4D() = default;

    // Width keys in order, then depth keys; all or nothing.
    void allocate(int device_id) override;
    void free() override;
    void upload(int device_id) override;
    void download() override;
    // True when every part is on a device.
    bool is_on_device() const override;
    // The first width key's device id; 0 without width keys.
    int device_id() const override;

    const std::vector<std::unique_ptr<WidthFixedRotationKey4D>>& width_keys() const { return width_keys_; }
    const std::vector<std::unique_ptr<DepthFixedRotationKey4D>>& depth_keys() const { return depth_keys_; }
    int32_t level() const { return level_; }

private:
    std::vector<CudaData4D*> parts() const;

    std::vector<std::unique_ptr<WidthFixedRotationKey4D>> width_keys_;
    std::vector<std::unique_ptr<DepthFixedRotationKey4D>> depth_keys_;
    int32_t level_;
};

}  // namespace ostrel::fhe
