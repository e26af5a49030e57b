#include "ostrel/cuda/emulated/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#if !defined(__x86_64__)
#error "The emulated device's fiber switch is written for x86-64."
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define OSTREL_ASAN 1
#else
#define OSTREL_ASAN 0
#endif

// ostrel_fiber_switch(save, load): pushes the callee-saved registers, stores the stack pointer in
// *save, loads `load` and pops the same frame from there. The MXCSR and x87 control words are not
// switched: every fiber runs on the thread that resumes it, no kernel changes them, and saving and
// loading them took a quarter of an emulated kernel's time. ostrel_fiber_trampoline is where a fresh fiber's first switch returns to: it calls the
// entry held in r13 with the argument held in r12.
asm(R"(
    .text
    .p2align 4
    .globl ostrel_fiber_switch
    .hidden ostrel_fiber_switch
    .type ostrel_fiber_switch, @function
ostrel_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size ostrel_fiber_switch, .-ostrel_fiber_switch

    .p2align 4
    .globl ostrel_fiber_trampoline
    .hidden ostrel_fiber_trampoline
    .type ostrel_fiber_trampoline, @function
ostrel_fiber_trampoline:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size ostrel_fiber_trampoline, .-ostrel_fiber_trampoline
)");

extern "C" void ostrel_fiber_switch(void** save, void* load);
extern "C" void ostrel_fiber_trampoline();

namespace ostrel::fhe::emulated {

namespace {

#if OSTREL_ASAN
constexpr std::size_t stack_bytes = 256 * 1024;  // instrumented frames are larger
#else
constexpr std::size_t stack_bytes = 64 * 1024;
#endif
constexpr std::size_t fibers_per_mapping = 64;

inline void start_switch(void** fake_stack, const void* bottom, std::size_t size) {
#if OSTREL_ASAN
    __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#else
    (void)fake_stack, (void)bottom, (void)size;
#endif
}

inline void finish_switch(void* fake_stack, const void** bottom, std::size_t* size) {
#if OSTREL_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, bottom, size);
#else
    (void)fake_stack, (void)bottom, (void)size;
#endif
}

}  // namespace

void Fiber::prepare(Entry entry, void* argument) {
#if OSTREL_ASAN
    // A fiber abandoned mid-kernel left the redzones of its live frames poisoned on its stack; a
    // finished one only those of its first frame, near the top.
    const std::size_t dirty = finished_ ? 4096 : stack_bytes_;
    ASAN_UNPOISON_MEMORY_REGION(stack_ + stack_bytes_ - dirty, dirty);
#endif
    entry_ = entry;
    argument_ = argument;
    finished_ = false;

    // Initial frame, popped by the first switch: r15, r14, r13 (start), r12 (this), rbx, rbp (0 ends
    // frame-pointer walks), then the return into the trampoline. The trampoline then runs with a
    // 16-byte aligned stack pointer, as a call expects.
    auto top = reinterpret_cast<std::uintptr_t>(stack_ + stack_bytes_) & ~std::uintptr_t{15};
    auto* frame = reinterpret_cast<std::uint64_t*>(top - 72);
    frame[0] = 0;                                                          // r15
    frame[1] = 0;                                                          // r14
    frame[2] = reinterpret_cast<std::uint64_t>(&Fiber::start);             // r13
    frame[3] = reinterpret_cast<std::uint64_t>(this);                      // r12
    frame[4] = 0;                                                          // rbx
    frame[5] = 0;                                                          // rbp
    frame[6] = reinterpret_cast<std::uint64_t>(&ostrel_fiber_trampoline);  // return address
    sp_ = frame;
}

void Fiber::resume() {
    void* fake_stack = nullptr;
    start_switch(&fake_stack, stack_, stack_bytes_);
    ostrel_fiber_switch(&host_->sp, sp_);
    finish_switch(fake_stack, nullptr, nullptr);
}

void Fiber::yield() {
    void* fake_stack = nullptr;
    start_switch(&fake_stack, host_->stack_bottom, host_->stack_size);
    ostrel_fiber_switch(&sp_, host_->sp);
    finish_switch(fake_stack, &host_->stack_bottom, &host_->stack_size);
}

void Fiber::start(Fiber* self) {
    FiberHost& host = *self->host_;
    finish_switch(nullptr, &host.stack_bottom, &host.stack_size);
    self->entry_(self->argument_);
    self->finished_ = true;
    // The fiber ends here: nothing of its stack is needed again, so no fake stack is kept.
    start_switch(nullptr, host.stack_bottom, host.stack_size);
    ostrel_fiber_switch(&self->sp_, host.sp);
    __builtin_unreachable();
}

FiberPool::~FiberPool() {
    fibers_.clear();
    for (const Mapping& m : mappings_) munmap(m.base, m.bytes);
}

bool FiberPool::reserve(std::size_t count) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t slot = stack_bytes + page;
    while (fibers_.size() < count) {
        const std::size_t bytes = slot * fibers_per_mapping;
        void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return false;
        mappings_.push_back({base, bytes});
        auto* bytes_base = static_cast<unsigned char*>(base);
        for (std::size_t i = 0; i < fibers_per_mapping; ++i) {
            unsigned char* guard = bytes_base + i * slot;
            mprotect(guard, page, PROT_NONE);  // a stack overflow faults instead of corrupting a neighbour
            // Stack tops a page apart would share cache sets; staggering them by cache lines keeps
            // the frames that a block's switches touch from evicting one another.
            const std::size_t stagger = (fibers_.size() % 64) * 64;
            fibers_.push_back(std::make_unique<Fiber>(guard + page, stack_bytes - stagger, host_));
        }
    }
    return true;
}

}  // namespace ostrel::fhe::emulated
