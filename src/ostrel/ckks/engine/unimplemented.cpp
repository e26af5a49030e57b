// The slots that later operation families implement. Each refuses with one clear runtime error
// until its family's file defines it; an implemented slot moves out of this file.
#include <stdexcept>
#include <string>
#include <string_view>

#include "ostrel/ckks/engine/ckks_engine.h"

namespace ostrel::fhe {

namespace {

// The noreturn attribute lets each slot below, which must return a pointer or a pair, end with
// this call and no return statement; the function must therefore leave only by throwing.
[[noreturn]] void not_implemented(std::string_view member) {
    // The view is copied into a std::string because operator+ does not join a character literal
    // and a string_view. For "sign_bootstrap" the text reads "CKKSEngine::sign_bootstrap is not
    // implemented yet."
    throw std::runtime_error("CKKSEngine::" + std::string(member) + " is not implemented yet.");
}

}  // namespace

// The parameters are unnamed because none is read: null or mismatched keys give the same error as
// good ones, and the caller keeps ownership of everything it passed.
Ciphertext* CKKSEngine::lossy_bootstrap(Ciphertext*, RelinearizationKey*, ConjugationKey*, RotationKey*,
                                        SmallBootstrapKey*, int) {
    not_implemented("lossy_bootstrap");
}
// Chosen when one LossyBootstrapKey stands in place of the rotation key, small key and integer.
// Both overloads pass the same name, so the error text does not tell which was called.
Ciphertext* CKKSEngine::lossy_bootstrap(Ciphertext*, RelinearizationKey*, ConjugationKey*, LossyBootstrapKey*) {
    not_implemented("lossy_bootstrap");
}
// No pair is ever built here, so a caller has no half-made result to delete after the throw.
std::pair<Ciphertext*, Ciphertext*> CKKSEngine::lossy_merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*,
                                                                      ConjugationKey*, RotationKey*, SmallBootstrapKey*,
                                                                      int) {
    not_implemented("lossy_merge_bootstrap");
}
std::pair<Ciphertext*, Ciphertext*> CKKSEngine::lossy_merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*,
                                                                      ConjugationKey*, LossyBootstrapKey*) {
    not_implemented("lossy_merge_bootstrap");
}
Ciphertext* CKKSEngine::sign_bootstrap(Ciphertext*, RelinearizationKey*, ConjugationKey*, RotationKey*,
                                       SmallBootstrapKey*, int) {
    not_implemented("sign_bootstrap");
}
// Takes the same LossyBootstrapKey type as the lossy_bootstrap overload, so only the member name
// in the error tells the two apart.
Ciphertext* CKKSEngine::sign_bootstrap(Ciphertext*, RelinearizationKey*, ConjugationKey*, LossyBootstrapKey*) {
    not_implemented("sign_bootstrap");
}
std::pair<Ciphertext*, Ciphertext*> CKKSEngine::sign_merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*,
                                                                     ConjugationKey*, RotationKey*, SmallBootstrapKey*,
                                                                     int) {
    not_implemented("sign_merge_bootstrap");
}
std::pair<Ciphertext*, Ciphertext*> CKKSEngine::sign_merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*,
                                                                     ConjugationKey*, LossyBootstrapKey*) {
    not_implemented("sign_merge_bootstrap");
}
std::pair<Ciphertext*, Ciphertext*> CKKSEngine::merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*,
                                                                ConjugationKey*, RotationKey*, SmallBootstrapKey*,
                                                                int) {
    not_implemented("merge_bootstrap");
}
std::pair<Ciphertext*, Ciphertext*> CKKSEngine::merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*,
                                                                ConjugationKey*, MergeBootstrapKey*) {
    not_implemented("merge_bootstrap");
}
// Differs from the overload above only in the type of the last key, so a bare nullptr there is
// ambiguous and needs a cast to one key type.
std::pair<Ciphertext*, Ciphertext*> CKKSEngine::merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*,
                                                                ConjugationKey*, BootstrapKey*) {
    not_implemented("merge_bootstrap");
}

}  // namespace ostrel::fhe
