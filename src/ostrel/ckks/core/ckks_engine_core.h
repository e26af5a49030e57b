// CKKSEngineCore: the implementation object that a CKKS engine owns. It holds the engine's parameters,
// precomputed tables, random source and the executor of its mode, and it runs every residue-row
// primitive through that executor. Engine operations end with finish_operation().
//
// One class cannot be declared across several headers, so the core is a chain of layers, each a base
// class in a header of its own, each resting only on those below it (no member body calls a member of
// a layer above its own):
//   CKKSCoreExecution     ckks_core_execution.h     state, executors, lanes, the end of an operation
//   CKKSCoreFactories     ckks_core_factories.h     data factories, temporaries, level bases, row copies
//   CKKSCorePrimitives    ckks_core_primitives.h    residue-row primitives, polynomial views
//   CKKSCoreCodec         ckks_core_codec.h         encoding and decoding
//   CKKSCoreTexts         ckks_core_texts.h         keys, encryption, arithmetic, rescale, transforms
//   CKKSCoreKeySwitching  ckks_core_key_switching.h key switching, switching keys, bootstrap support
// The layers are built only as part of this class (their constructors are protected), so a layer's body
// may hand *this on as the whole core (CKKSCoreExecution's conversions).
#pragma once

#include "ostrel/ckks/core/ckks_core_key_switching.h"
#include "ostrel/params/ckks_config.h"

namespace ostrel::fhe {

class CKKSEngineCore : public CKKSCoreKeySwitching {
public:
    explicit CKKSEngineCore(const CKKSConfig& config) : CKKSCoreKeySwitching(config) {}
};

inline CKKSCoreExecution::operator CKKSEngineCore&() { return static_cast<CKKSEngineCore&>(*this); }
inline CKKSCoreExecution::operator const CKKSEngineCore&() const { return static_cast<const CKKSEngineCore&>(*this); }

}  // namespace ostrel::fhe
