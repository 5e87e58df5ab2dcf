/*
 * Runs a batch of numbered tasks in parallel: runTasks gives task 0 to the calling thread and the
 * others to worker threads of a Group, which the outermost WorkerScope of the thread keeps across
 * batches. Without a scope, or when its group is already running a batch, a temporary group is
 * made and joined. workersFor picks a task count from a job's size and the cores the process may
 * use. Each task's exception is caught under its index, and the lowest-indexed one is rethrown
 * once every task has ended.
 */
#include <io/detail/Workers.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>

namespace Zan::detail {

namespace {

// Threads ever started by any group, read by workerThreadsStarted.
std::atomic<std::uint64_t> threadsStarted{0};

// The innermost scope of this thread, or null.
thread_local WorkerScope* currentScope = nullptr;

} // namespace

int machineCores() {
    // Counted once: the system answers by reading a file, which every read would otherwise pay for.
    static const int cores = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        // Pid 0 asks for the calling thread's affinity mask. Otherwise it falls back to
        // hardware_concurrency, where 0 means unknown and becomes 1, capped at 65536.
        if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
            return CPU_COUNT(&set);
        const unsigned reported = std::thread::hardware_concurrency();
        return reported == 0 ? 1 : static_cast<int>(std::min(reported, 1u << 16));
    }();
    return cores;
}

int workersFor(int threads, std::uint64_t bytes, std::uint64_t units, std::uint64_t bytesPerWorker) {
    // Zero or one thread asked, or at most one unit, runs on the caller alone. A negative count
    // allows every core.
    if (threads == 0 || threads == 1 || units <= 1)
        return 1;
    const auto cores = static_cast<std::uint64_t>(machineCores());
    const std::uint64_t allowed = threads < 0 ? cores : std::min(static_cast<std::uint64_t>(threads), cores);
    const std::uint64_t per = std::max<std::uint64_t>(bytesPerWorker, 1);
    // Rounds bytes/per to the nearest, half up, without forming a sum that could overflow: per 10
    // and 25 bytes give 2 + 1 = 3, and 24 bytes give 2.
    const std::uint64_t byBytes = bytes / per + (bytes % per >= per - per / 2 ? 1 : 0);
    // E.g. 16 cores, threads -1, 25 bytes at 10 per worker, 8 units: min(16, 3, 8) = 3.
    return static_cast<int>(std::max<std::uint64_t>(1, std::min({allowed, byBytes, units})));
}

// Workers that wait between rounds of tasks: task k of a round runs on worker k, task 0 on the thread that
// runs the round. The workers end with the group.
class WorkerScope::Group {
public:
    Group() = default;
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;
    ~Group() {
        {
            const std::lock_guard lock(mutex_);
            // Set under the lock, so a worker between its predicate check and its wait cannot miss
            // it.
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& worker : workers_)
            worker.join();
    }

    bool busy() const { return busy_; }

    void run(int count, const std::function<void(int)>& task) {
        busy_ = true;
        // Clears busy_ on every exit, including the rethrow below.
        const struct Idle {
            bool& busy;
            ~Idle() { busy = false; }
        } idle{busy_};
        // Task 0 runs here, so count tasks need count - 1 workers. Workers are only added, never
        // removed.
        const auto wanted = static_cast<std::size_t>(count - 1);
        if (workers_.size() < wanted) {
            workers_.reserve(wanted);
            try {
                while (workers_.size() < wanted) {
                    const int index = static_cast<int>(workers_.size()) + 1;
                    workers_.emplace_back([this, index] { work(index); });
                    threadsStarted.fetch_add(1, std::memory_order_relaxed);
                }
            } catch (const std::system_error&) {
                // The system starts no more threads: the tasks without one run on this thread.
            }
        }
        std::vector<std::exception_ptr> errors(static_cast<std::size_t>(count));
        // When thread creation failed, tasks onWorkers + 1 to count - 1 run on this thread below.
        const int onWorkers = static_cast<int>(std::min(workers_.size(), wanted));
        {
            const std::lock_guard lock(mutex_);
            task_ = &task;
            errors_ = &errors;
            // Workers with a higher index, left from a larger earlier round, skip this one.
            active_ = onWorkers;
            finished_ = 0;
            ++round_;
        }
        wake_.notify_all();
        const auto runHere = [&](int k) {
            try {
                task(k);
            } catch (...) {
                errors[static_cast<std::size_t>(k)] = std::current_exception();
            }
        };
        runHere(0);
        for (int k = onWorkers + 1; k < count; ++k)
            runHere(k);
        {
            std::unique_lock lock(mutex_);
            // task and errors live on this stack, so they may not be released before every active
            // worker is done. With no active worker the wait ends at once.
            done_.wait(lock, [&] { return finished_ == active_; });
            task_ = nullptr;
            errors_ = nullptr;
        }
        for (const std::exception_ptr& error : errors)
            if (error)
                std::rethrow_exception(error);
    }

private:
    void work(int index) {
        // The last round this worker saw, so a spurious wake-up never reruns a round.
        std::uint64_t seen = 0;
        for (;;) {
            const std::function<void(int)>* task = nullptr;
            std::vector<std::exception_ptr>* errors = nullptr;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
                if (stopping_)
                    return;
                seen = round_;
                if (index > active_)
                    continue;
                task = task_;
                errors = errors_;
            }
            try {
                (*task)(index);
            } catch (...) {
                (*errors)[static_cast<std::size_t>(index)] = std::current_exception();
            }
            bool last = false;
            {
                const std::lock_guard lock(mutex_);
                // Only the last finisher wakes run().
                last = ++finished_ == active_;
            }
            if (last)
                done_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> workers_;
    const std::function<void(int)>* task_ = nullptr;
    std::vector<std::exception_ptr>* errors_ = nullptr;
    int active_ = 0, finished_ = 0;
    std::uint64_t round_ = 0;
    bool stopping_ = false;
    bool busy_ = false;
};

WorkerScope::WorkerScope() {
    // Only the first scope on a thread becomes current. Nested scopes do nothing, so the group
    // lives as long as the outermost scope.
    if (!currentScope) {
        currentScope = this;
        outermost_ = true;
    }
}

WorkerScope::~WorkerScope() {
    if (outermost_) {
        currentScope = nullptr;
        // Destroying the group stops and joins its workers.
        group_.reset();
    }
}

void runTasks(int count, const std::function<void(int)>& task) {
    if (count <= 1) {
        if (count == 1)
            task(0);
        return;
    }
    if (WorkerScope* scope = currentScope) {
        if (!scope->group_)
            scope->group_ = std::make_unique<WorkerScope::Group>();
        // A task that calls runTasks on the running thread finds the group busy and gets a group
        // of its own. Tasks on worker threads see no scope unless they make one.
        if (!scope->group_->busy()) {
            scope->group_->run(count, task);
            return;
        }
    }
    WorkerScope::Group group;
    group.run(count, task);
}

std::uint64_t workerThreadsStarted() {
    return threadsStarted.load(std::memory_order_relaxed);
}

} // namespace Zan::detail
