#pragma once
// Stackful fibers for the emulated device: each thread of a block that waits at a barrier runs
// on a fiber of its own. The switch is a few hand-written instructions (callee-saved registers
// and the floating-point control words; no signal mask, unlike ucontext), and every switch is
// announced to AddressSanitizer so that it follows the fiber stacks.

#include <cstddef>
#include <memory>
#include <vector>

namespace ostrel::fhe::emulated {

// The host side of a thread's fibers: where they yield to, and (for AddressSanitizer) the bounds of
// the host stack. Each FiberPool holds one, so a switch reaches it without a thread-local read.
struct FiberHost {
    void* sp = nullptr;
    const void* stack_bottom = nullptr;
    std::size_t stack_size = 0;
};

class Fiber {
public:
    using Entry = void (*)(void* argument);

    Fiber(unsigned char* stack, std::size_t stack_bytes, FiberHost& host)
        : stack_(stack), stack_bytes_(stack_bytes), host_(&host) {}
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // Arms the fiber to run entry(argument) from the top of its stack on the next resume(). A fiber
    // left suspended by an abandoned block may be armed again.
    void prepare(Entry entry, void* argument);
    // From the host stack: runs the fiber until it yields or its entry returns.
    void resume();
    bool finished() const { return finished_; }

    // From inside this fiber: back to the host stack that resumed it.
    void yield();

private:
    static void start(Fiber* self);

    unsigned char* stack_;
    std::size_t stack_bytes_;
    FiberHost* host_;
    void* sp_ = nullptr;
    Entry entry_ = nullptr;
    void* argument_ = nullptr;
    bool finished_ = true;
};

// A thread's reusable set of fiber stacks (guard page below each), grown on demand and kept for
// the thread's life, so running a block allocates nothing after the first one of its size.
class FiberPool {
public:
    FiberPool() = default;
    ~FiberPool();
    FiberPool(const FiberPool&) = delete;
    FiberPool& operator=(const FiberPool&) = delete;

    // Makes fibers 0 .. count-1 exist; false when the stacks cannot be mapped.
    bool reserve(std::size_t count);
    Fiber& operator[](std::size_t index) { return *fibers_[index]; }

private:
    struct Mapping {
        void* base;
        std::size_t bytes;
    };
    FiberHost host_;
    std::vector<Mapping> mappings_;
    std::vector<std::unique_ptr<Fiber>> fibers_;
};

}  // namespace ostrel::fhe::emulated
