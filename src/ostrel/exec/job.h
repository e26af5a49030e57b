// Job: one primitive over whole rows, handed to a "parallel" scheduler (which splits it into CPU tasks)
// or to a GPU queue (which launches it on a stream). Jobs are created, split and deleted on the engine's
// thread only; they borrow their operands and tables and never own them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/exec/task.h"

namespace ostrel::fhe {

class CudaDevice;

class Job {
public:
    virtual ~Job() = default;
    // New tasks covering the job in creation order, each piece at most `chunk` elements (chunk >= 1).
    // A class without a CPU form keeps this empty default.
    virtual TaskList make_tasks(int chunk) const {
        (void)chunk;
        return {};
    }
    // Runs the whole job at once on the calling thread: its tasks of `chunk` elements, in order.
    virtual void run_here(int chunk) const {
        for (const std::unique_ptr<Task>& task : make_tasks(chunk)) task->run();
    }
    // Launches the job on the device's stream; a class without a GPU form keeps this empty default.
    virtual void run_cuda(int thread_count, int grid_size, CudaDevice* device) {
        (void)thread_count, (void)grid_size, (void)device;
    }
    // The storage each input reports (in input order) and the storage of the output: the keys by which
    // a scheduler orders a job after the last writer of what it reads.
    virtual std::vector<const void*> input_addresses() const = 0;
    virtual const void* output_address() const = 0;
};

// The address of an operand's storage: a polynomial's data() (its block, or its first row when the rows
// are separate), an element pointer itself. A job's row offsets never enter it, so a job touching some rows
// of a polynomial is ordered after every writer of that polynomial.
template <class T>
const void* storage_address(const T* operand) {
    if constexpr (requires { operand->data(); }) {
        return operand != nullptr ? static_cast<const void*>(operand->data()) : nullptr;
    } else {
        return operand;
    }
}

// The base of every concrete job: its operands (borrowed) as inputs of type In and one output of type Out.
template <class In, class Out>
class TypeConversionJob : public Job {
public:
    std::vector<In*> inputs;
    Out* output = nullptr;

    std::vector<const void*> input_addresses() const final {
        std::vector<const void*> addresses;
        addresses.reserve(inputs.size());
        for (In* input : inputs) addresses.push_back(storage_address(input));
        return addresses;
    }
    const void* output_address() const final { return storage_address(output); }
};

// A new job of type J reading `in`, its one input (jobs borrow their operands, read-only or not), and
// writing `out`.
template <class J, class In, class Out>
std::unique_ptr<J> one_input_job(const In* in, Out* out) {
    auto job = std::make_unique<J>();
    job->inputs = {const_cast<In*>(in)};
    job->output = out;
    return job;
}

}  // namespace ostrel::fhe
