#pragma once

// The worker threads of pixel loops (internal): how many a piece of work gets, and running a set of tasks on
// them. Every loop of the libraries that runs on workers sizes them here and runs them here; the public
// ParallelFor keeps its own slicing for its callers.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

namespace Zan::detail {

// The cores this process may run on (its CPU affinity, else what the system reports), counted once per
// process; at least 1.
int machineCores();

// Starting or waking a worker costs tens of microseconds; decoding or copying a megabyte takes a millisecond
// or more. Work gets a worker for every this many bytes it reads, decodes or copies.
constexpr std::uint64_t defaultBytesPerWorker = std::uint64_t(1) << 20;

// The workers for a piece of work of `bytes` bytes in `units` parts that may go to different workers (rows,
// blocks, points): one for every bytesPerWorker bytes, to the nearest (so that work a row short of four
// megabytes gets the four its neighbour gets), at least one, and no more than the Threads property `threads`
// allows (a negative count: every core; 0 and 1: the calling thread alone), than the machine's cores or than
// the units. 1 means the calling thread alone.
int workersFor(int threads, std::uint64_t bytes, std::uint64_t units,
               std::uint64_t bytesPerWorker = defaultBytesPerWorker);

// Runs task(k) for every k in [0, count) at the same time, on count threads: task 0 on the calling thread,
// each other one on a worker of its own, and returns once all have ended. A task that gets no thread (the
// system refuses to start one) runs on the calling thread after the calling thread's own, so that nothing is
// lost. An exception ends the task that threw it; after all tasks have ended, the exception of the lowest k
// is rethrown. Tasks must be safe to run concurrently.
void runTasks(int count, const std::function<void(int)>& task);

// body(i) for every i in [0, count), cut into `workers` contiguous slices of as equal lengths as can be, each
// run in increasing order by one task of runTasks; with one worker (or one index), the calling thread runs
// every index in order.
template <typename Body>
void forSlices(long count, int workers, Body&& body) {
    if (count <= 0)
        return;
    const long slices = std::clamp<long>(workers, 1, count);
    if (slices == 1) {
        for (long i = 0; i < count; ++i)
            body(i);
        return;
    }
    const long base = count / slices, extra = count % slices;
    runTasks(static_cast<int>(slices), [&](int k) {
        const long first = k * base + std::min<long>(k, extra);
        const long end = first + base + (k < extra ? 1 : 0);
        for (long i = first; i < end; ++i)
            body(i);
    });
}

// While a scope lives on a thread, the workers that runTasks starts on that thread are kept, waiting, and
// serve its later runTasks calls until the scope ends and joins them: a read made of many parts (the
// directories and chunks of a frame, its batches of blocks) starts no more threads than it uses at once.
// Scopes nest; the outermost keeps the workers. Create and destroy a scope on one thread. A runTasks call
// made while the scope's workers are busy (from inside one of its tasks) starts workers of its own.
class WorkerScope {
public:
    WorkerScope();
    ~WorkerScope();
    WorkerScope(const WorkerScope&) = delete;
    WorkerScope& operator=(const WorkerScope&) = delete;

    class Group;

private:
    friend void runTasks(int, const std::function<void(int)>&);
    bool outermost_ = false;
    std::unique_ptr<Group> group_; // made when a runTasks call first needs workers
};

// Worker threads started by runTasks in this process so far (for tests that count what a read starts).
std::uint64_t workerThreadsStarted();

} // namespace Zan::detail
