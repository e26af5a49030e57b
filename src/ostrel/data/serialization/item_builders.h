// Builders of the items that saves write: one RawData from one object, borrowing its
// polynomials (nothing is copied, so the object must outlive the item). The unit and fixed
// rotation key builders first bring an object that is on a device to the host.
#pragma once

#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/data.h"
#include "ostrel/data/raw_data.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {

// The object's whole host polynomial list and fields; never moves it (its callers do).
RawData make_raw_data(const Data& data);

// Polynomial 0 only, no extra ints. A unit without polynomials is refused.
RawData make_unit_light_plaintext_item(UnitLightPlaintext& unit);
// Polynomial 0 only, extra ints [compact_growth]. A unit without polynomials is refused.
RawData make_unit_plaintext_item(UnitPlaintext& unit);
// All polynomials, no extra ints.
RawData make_unit_decrypted_share_item(UnitDecryptedShare& unit);
// All polynomials, extra ints [compact_growth].
RawData make_unit_ciphertext_item(UnitCiphertext& unit);
// The switching key's fields and polynomials under DataType 8, with the fixed rotation key's own
// level and extra ints [delta].
RawData make_fixed_rotation_key_item(FixedRotationKey& key);

}  // namespace ostrel::fhe
