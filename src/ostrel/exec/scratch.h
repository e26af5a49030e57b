// Scratch<T>: a core temporary bound to a scope. Its destructor hands the object to the owning core's
// release, so the release rule of the engine's mode (at once in "cpu" mode, behind the work that reads
// it in the staged and device modes) applies on every way out of a body, exceptions included.
#pragma once

#include <memory>
#include <utility>

namespace ostrel::fhe {

// Owner is the core type (any class with release(std::unique_ptr<T>)); bodies name it through
// CKKSEngineCore::scratch (or the GL core's twin), which deduces both parameters.
template <class T, class Owner>
class Scratch {
public:
    Scratch(Owner& owner, std::unique_ptr<T> object) noexcept : owner_(&owner), object_(std::move(object)) {}
    Scratch(Scratch&& other) noexcept : owner_(other.owner_), object_(std::move(other.object_)) {}
    Scratch& operator=(Scratch&& other) noexcept {
        if (this != &other) {
            give_back();
            owner_ = other.owner_;
            object_ = std::move(other.object_);
        }
        return *this;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { give_back(); }

    T* get() const noexcept { return object_.get(); }
    T* operator->() const noexcept { return object_.get(); }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the object out of the scope: a result that a body returns leaves through take(), so that a
    // body which throws before it releases its result through the core like any other temporary.
    std::unique_ptr<T> take() noexcept { return std::move(object_); }
    // Releases the object now (before the scope ends), e.g. to reuse the handle for a new temporary.
    void reset(std::unique_ptr<T> object = nullptr) {
        give_back();
        object_ = std::move(object);
    }

private:
    void give_back() noexcept {
        if (object_) owner_->release(std::move(object_));
    }

    Owner* owner_;
    std::unique_ptr<T> object_;
};

}  // namespace ostrel::fhe
