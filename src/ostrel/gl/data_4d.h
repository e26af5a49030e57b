// The data classes of the GL engine: Data4D, the metadata and host/device polynomial lists of every GL
// key and text, its three interfaces, and the concrete Plaintext4D, Ciphertext4D, SecretKey4D,
// KeySwitchingKey4D and KeySwitcher4D. Objects are placed on a device by device id; every move
// switches the current device for its duration and restores it on every way out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/data/data_flags.h"
#include "ostrel/data/data_type.h"
#include "ostrel/gl/polynomial_4d.h"
#include "ostrel/params/scheme_preset.h"

namespace ostrel::fhe {

class CudaDevice;
class MorvoParameters;

// The device moves every GL key and data class offers.
class CudaData4D {
public:
    // Gives the object device polynomials without copying. All or nothing: a failure part way frees
    // what was made. std::runtime_error "Already allocated on device" when already placed.
    virtual void allocate(int device_id) = 0;
    // Deletes the device polynomials. "Not allocated on device" when not placed.
    virtual void free() = 0;
    // Allocates when needed, then copies every host row to its device row. "Device id does not match
    // the allocated device" when placed on another device. A failed upload that allocated frees again.
    virtual void upload(int device_id) = 0;
    // Copies every device row back; the object stays placed. "Not allocated on device" when not placed.
    virtual void download() = 0;
    virtual bool is_on_device() const = 0;
    virtual int device_id() const = 0;

protected:
    ~CudaData4D() = default;
};

class DataInterface4D {
public:
    virtual DataFlags flags() const = 0;
    virtual SchemePreset preset() const = 0;
    virtual uint8_t log_width() const = 0;
    virtual uint8_t log_height() const = 0;
    virtual uint16_t depth_length() const = 0;
    virtual uint8_t special_prime_count() const = 0;
    virtual uint16_t moduli_id() const = 0;
    virtual uint8_t level() const = 0;
    virtual int polynomial_count() const = 0;

protected:
    ~DataInterface4D() = default;
};

class TextInterface4D : public virtual DataInterface4D {
public:
    virtual ~TextInterface4D() = default;
    virtual std::string type_name() const = 0;
    virtual int unit_count() const = 0;
};

class Data4D : public virtual CudaData4D, public virtual DataInterface4D {
public:
    // polynomial_count host polynomials at moduli_id (level read with the rescaled flag, rows with the
    // special primes when flagged extended), contents unset, on the host. A key-kind object whose flags
    // carry the height-tiled bit gets height 1. Out-of-range ids throw std::out_of_range.
    Data4D(const MorvoParameters& parameters, DataType type, DataFlags flags, int32_t moduli_id, int polynomial_count);
    Data4D(const Data4D&) = delete;
    Data4D& operator=(const Data4D&) = delete;
    // Deletes the host polynomials and the device polynomials. Never throws.
    virtual ~Data4D();

    void allocate(int device_id) override;
    void free() override;
    void upload(int device_id) override;
    void download() override;
    bool is_on_device() const override { return on_device_; }
    int device_id() const override { return device_id_; }

    DataFlags flags() const override { return flags_; }
    SchemePreset preset() const override { return preset_; }
    uint8_t log_width() const override { return log_width_; }
    uint8_t log_height() const override { return log_height_; }
    uint16_t depth_length() const override { return depth_length_; }
    uint8_t special_prime_count() const override { return special_prime_count_; }
    uint16_t moduli_id() const override { return moduli_id_; }
    uint8_t level() const override { return level_; }
    int polynomial_count() const override { return static_cast<int>(polynomials_.size()); }

    // 120 + (rows x coefficients x 8 + 112) per host polynomial + 8 per device polynomial.
    virtual int64_t nbytes() const;

    DataType data_type() const { return data_type_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    uint8_t row_count() const { return row_count_; }
    int64_t limb_size() const { return limb_size_; }
    // Plain indexed reads, no bounds check.
    Polynomial4D* polynomial(int i) const { return polynomials_[i].get(); }
    Polynomial4DCUDA* device_polynomial(int i) const { return device_polynomials_[i].get(); }
    int device_polynomial_count() const { return static_cast<int>(device_polynomials_.size()); }

private:
    DataType data_type_;
    DataFlags flags_;
    SchemePreset preset_;
    uint8_t log_width_;
    int32_t width_;
    uint8_t log_height_;
    int32_t height_;
    uint16_t depth_length_;
    uint8_t special_prime_count_;
    uint16_t moduli_id_;
    uint8_t level_;
    uint8_t row_count_;
    int64_t limb_size_;
    std::vector<std::unique_ptr<Polynomial4D>> polynomials_;
    std::vector<std::unique_ptr<Polynomial4DCUDA>> device_polynomials_;
    bool on_device_ = false;
    int device_id_ = 0;
};

class Plaintext4D final : public Data4D, public TextInterface4D {
public:
    Plaintext4D(const MorvoParameters& parameters, DataFlags flags, int32_t moduli_id, int polynomial_count = 1)
        : Data4D(parameters, DataType::UnitPlaintext, flags, moduli_id, polynomial_count) {}
    std::string type_name() const override { return "plaintext"; }
    int unit_count() const override { return 1; }
};

class Ciphertext4D final : public Data4D, public TextInterface4D {
public:
    Ciphertext4D(const MorvoParameters& parameters, DataFlags flags, int32_t moduli_id, int polynomial_count = 2)
        : Data4D(parameters, DataType::UnitCiphertext, flags, moduli_id, polynomial_count) {}
    std::string type_name() const override { return "ciphertext"; }
    int unit_count() const override { return 1; }
};

class SecretKey4D final : public Data4D {
public:
    SecretKey4D(const MorvoParameters& parameters, DataFlags flags, int32_t moduli_id)
        : Data4D(parameters, DataType::SecretKey, flags, moduli_id, 1) {}
};

// Polynomials in pairs, one pair per key-switching digit: component j of digit p is polynomial 2p + j.
class KeySwitchingKey4D final : public Data4D {
public:
    KeySwitchingKey4D(const MorvoParameters& parameters, DataFlags flags, int32_t moduli_id, int polynomial_count)
        : Data4D(parameters, DataType::KeySwitchingKey, flags, moduli_id, polynomial_count) {}
};

class KeySwitcher4D final : public Data4D {
public:
    KeySwitcher4D(const MorvoParameters& parameters, int32_t moduli_id)
        : Data4D(parameters, DataType::KeySwitcher, 0, moduli_id, 2) {}
};

}  // namespace ostrel::fhe
