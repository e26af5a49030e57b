// Task: one kernel call over a piece of one row (or a range of positions), prepared on the engine's
// thread and run once by the worker its `worker` ordinal selects. A task holds its own pointers and
// per-limb values and never looks at its job, so the job may be deleted before its tasks run.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace ostrel::fhe {

class Task {
public:
    // Ordinal of the worker that must run the task (taken modulo the worker count); set before dispatch.
    int32_t worker = 0;

    virtual ~Task() = default;
    // Does the work; false only for StopTask, which ends the worker's loop.
    virtual bool run() = 0;
    // Copies of the input pointers and the output pointer; the output is the key that gives every task
    // writing the same storage the same worker.
    virtual std::vector<const void*> input_addresses() const = 0;
    virtual const void* output_address() const = 0;
    // The key that picks the worker: tasks with one key run on one worker in the order given. The output
    // address, except for range tasks, which keep their output at the array start and write only their
    // piece: they give the piece's first element, so the pieces of one job may run on several workers.
    virtual const void* placement_address() const { return output_address(); }
};

using TaskList = std::vector<std::unique_ptr<Task>>;

// Tasks reading In elements and writing Out elements; inputs and output point at the first element of
// the task's piece (borrowed).
template <class In, class Out>
class TypeConversionTask : public Task {
public:
    std::vector<In*> inputs;
    Out* output = nullptr;

    bool run() override { return true; }
    std::vector<const void*> input_addresses() const final { return {inputs.begin(), inputs.end()}; }
    const void* output_address() const final { return output; }
};

template <class T>
class TypedTask : public TypeConversionTask<T, T> {};

// Ends the worker that runs it; tasks after it in the same batch are deleted unrun.
template <class T>
class StopTask final : public TypedTask<T> {
public:
    bool run() override { return false; }
};

}  // namespace ostrel::fhe
