// The one worker policy of the pixel loops: how many workers a piece of work gets, and running k tasks on k
// threads; the image-data reads that use them.

#include <support/ImageDataTestDevices.h>
#include <support/WriteFailures.h>

#include <io/IoImageDataDevice.h>
#include <io/detail/Workers.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Zan::detail::forSlices;
using Zan::detail::machineCores;
using Zan::detail::runTasks;
using Zan::detail::WorkerScope;
using Zan::detail::workersFor;

constexpr std::uint64_t mib = std::uint64_t(1) << 20;

// The threads the tasks ran on, task k's at [k].
std::vector<std::thread::id> threadsOfTasks(int count) {
    std::vector<std::thread::id> ids(static_cast<std::size_t>(count));
    std::atomic<int> waiting{count};
    runTasks(count, [&](int k) {
        ids[static_cast<std::size_t>(k)] = std::this_thread::get_id();
        // Every task waits for all the others: they can only all end if they run at once.
        --waiting;
        while (waiting.load() > 0)
            std::this_thread::yield();
    });
    return ids;
}

// A caller's k tasks reach k threads, whatever the machine's cores: the first is the caller's own. (The
// specified loop runs ParallelFor(0, 2, f, 2) as one slice on one worker; its slicing is its own.)
TEST(Workers, KTasksRunOnKThreadsAtOnce) {
    for (int k : {1, 2, 3, 5, 16}) {
        const std::vector<std::thread::id> ids = threadsOfTasks(k);
        EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), static_cast<std::size_t>(k))
            << k << " tasks";
        EXPECT_EQ(ids[0], std::this_thread::get_id());
    }
}

TEST(Workers, AFailedTaskIsReportedAfterAllHaveEnded) {
    std::atomic<int> ran{0};
    try {
        runTasks(4, [&](int k) {
            if (k == 1 || k == 3)
                throw std::runtime_error("task " + std::to_string(k));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++ran;
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 1");
    }
    EXPECT_EQ(ran.load(), 2);
    // The caller's own task fails too: the workers' tasks still end first.
    ran = 0;
    EXPECT_THROW(runTasks(3,
                          [&](int k) {
                              if (k == 0)
                                  throw std::logic_error("caller");
                              std::this_thread::sleep_for(std::chrono::milliseconds(20));
                              ++ran;
                          }),
                 std::logic_error);
    EXPECT_EQ(ran.load(), 2);
}

// One for every megabyte, to the nearest, within what the Threads property allows, the process's cores and
// the units of the work; small work stays on the caller's thread.
TEST(Workers, OneForEachMegabyteWithinThreadsCoresAndUnits) {
    const int cores = machineCores();
    ASSERT_GE(cores, 1);
    const auto upTo = [&](int n) { return std::min(n, cores); };
    const struct {
        int threads;
        std::uint64_t bytes, units;
        int workers;
    } cases[] = {
        {8, 0, 10, 1},
        {8, mib / 2 - 1, 10, 1},
        {8, mib, 10, 1},
        {8, mib + mib / 2 - 1, 10, 1},
        {8, mib + mib / 2, 10, upTo(2)},
        {8, 4 * mib - 4096, 256, upTo(4)},
        {8, 4 * mib, 256, upTo(4)},
        {8, 100 * mib, 256, upTo(8)},
        {8, 100 * mib, 3, upTo(3)},
        {8, 100 * mib, 1, 1},
        {1, 100 * mib, 256, 1},
        {0, 100 * mib, 256, 1},
        {-1, 100 * mib, 256, upTo(100)},
        {-7, 100 * mib, 256, upTo(100)},
        // An explicit count far above the machine's is held to its cores.
        {100000, std::uint64_t(1) << 40, 50000, cores},
        {2, 100 * mib, 256, upTo(2)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(workersFor(c.threads, c.bytes, c.units), c.workers)
            << "threads " << c.threads << ", " << c.bytes << " bytes in " << c.units;
    EXPECT_EQ(workersFor(8, 8 * 4 * mib, 100, 4 * mib), upTo(8));
    EXPECT_EQ(workersFor(8, 4 * mib, 100, 4 * mib), 1);
}

TEST(Workers, SlicesAreContiguousAndCoverTheRange) {
    for (const auto& [count, workers] : std::vector<std::pair<long, int>>{{10, 4}, {3, 8}, {2, 2}, {7, 1}}) {
        std::vector<std::thread::id> owner(static_cast<std::size_t>(count));
        std::vector<int> visits(static_cast<std::size_t>(count), 0);
        forSlices(count, workers, [&](long i) {
            owner[static_cast<std::size_t>(i)] = std::this_thread::get_id();
            ++visits[static_cast<std::size_t>(i)];
        });
        EXPECT_TRUE(std::all_of(visits.begin(), visits.end(), [](int v) { return v == 1; }));
        // Slice lengths differ by one at most, each on a thread of its own.
        std::vector<long> lengths;
        std::set<std::thread::id> seen;
        for (long i = 0; i < count; ++i) {
            if (i == 0 || owner[static_cast<std::size_t>(i)] != owner[static_cast<std::size_t>(i - 1)]) {
                EXPECT_TRUE(seen.insert(owner[static_cast<std::size_t>(i)]).second)
                    << "slices are not contiguous";
                lengths.push_back(0);
            }
            ++lengths.back();
        }
        EXPECT_EQ(lengths.size(), static_cast<std::size_t>(std::min<long>(count, workers)));
        EXPECT_LE(*std::max_element(lengths.begin(), lengths.end()) -
                      *std::min_element(lengths.begin(), lengths.end()),
                  1);
    }
}

// Inside a scope the workers are started once and serve every later round, however many rounds a read
// makes; a round that needs more starts only the difference. A round asked for from inside a task gets
// workers of its own.
TEST(Workers, AScopeStartsItsWorkersOnce) {
    const std::uint64_t before = Zan::detail::workerThreadsStarted();
    std::set<std::thread::id> ids;
    {
        const WorkerScope scope;
        for (int round = 0; round < 20; ++round)
            for (const std::thread::id& id : threadsOfTasks(4))
                ids.insert(id);
        {
            const WorkerScope nested;
            for (const std::thread::id& id : threadsOfTasks(3))
                ids.insert(id);
        }
        EXPECT_EQ(Zan::detail::workerThreadsStarted() - before, 3u);
        EXPECT_EQ(ids.size(), 4u);
        for (const std::thread::id& id : threadsOfTasks(6))
            ids.insert(id);
        EXPECT_EQ(Zan::detail::workerThreadsStarted() - before, 5u);
        std::atomic<int> inner{0};
        runTasks(2, [&](int) { runTasks(2, [&](int) { ++inner; }); });
        EXPECT_EQ(inner.load(), 4);
    }
    EXPECT_EQ(ids.size(), 6u);
    // Without a scope every call starts its own.
    const std::uint64_t unscoped = Zan::detail::workerThreadsStarted();
    threadsOfTasks(3);
    threadsOfTasks(3);
    EXPECT_EQ(Zan::detail::workerThreadsStarted() - unscoped, 4u);
}

// Where the system starts no further thread, every task still runs, on the calling thread.
TEST(Workers, TasksWithoutAThreadRunOnTheCaller) {
    const ZanTest::ChildOutcome run = ZanTest::runAsUser(ZanTest::otherUser, ZanTest::otherGroup, [] {
        const rlimit none{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0)
            return std::string("skip: no process limit");
        try {
            std::thread([] {}).join();
            return std::string("skip: threads start under the process limit");
        } catch (const std::system_error&) {
        }
        std::vector<int> ran(5, 0);
        std::mutex m;
        std::set<std::thread::id> ids;
        runTasks(5, [&](int k) {
            const std::lock_guard lock(m);
            ++ran[static_cast<std::size_t>(k)];
            ids.insert(std::this_thread::get_id());
        });
        return std::to_string(ran == std::vector<int>(5, 1)) + std::to_string(ids.size());
    });
    if (run.text.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << run.text;
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.text, "11");
}

// The reads of a plane in memory size their workers by their work: a few points and a small overview run on
// the caller's thread whatever the Threads property says; a count far above the machine's gets its cores.
TEST(Workers, PlaneReadsSizeTheirWorkersByTheirWork) {
    const ZanTest::Geometry g{"gray8", 2048, 2048, 8, 8, 1, 1};
    ZanTest::TestImageDevice device(g, ZanTest::Layout{ZanTest::Storage::Memory});
    device.fill(
        [](long, long x, long y, long) { return ZanTest::TestImageDevice::Sample((x + 3 * y) & 0xFF); });
    device.open(Zan::IoImageDataDevice::Read);
    std::vector<Zan::IoImageDataDevice::Coordinates> few, many;
    for (long i = 0; i < 10; ++i)
        few.push_back({i * 200, i * 100});
    for (long i = 0; i < 50000; ++i)
        many.push_back({(i * 7919) % 2048, (i * 104729) % 2048});
    std::vector<char> out(many.size());
    std::vector<char> overview(64 * 64);
    const auto startedBy = [&](int threads, auto read) {
        device.setPropertyInt(Zan::IoImageDataDevice::Threads, threads);
        const std::uint64_t before = Zan::detail::workerThreadsStarted();
        read();
        return Zan::detail::workerThreadsStarted() - before;
    };
    for (int threads : {-1, 8, 100000}) {
        EXPECT_EQ(startedBy(threads, [&] { device.readCurrentPixels(few, out.data(), 10); }), 0u) << threads;
        EXPECT_EQ(
            startedBy(threads,
                      [&] { device.readCurrentDownsampledRect(64, 64, 0, 0, 64, 64, overview.data(), 64); }),
            0u)
            << threads;
    }
    const auto cores = static_cast<std::uint64_t>(machineCores());
    EXPECT_LE(
        startedBy(100000, [&] { device.readCurrentPixels(many, out.data(), static_cast<long>(out.size())); }),
        cores - 1);
    std::vector<char> whole(static_cast<std::size_t>(g.width * g.height));
    EXPECT_EQ(startedBy(100000,
                        [&] {
                            device.readCurrentDownsampledRect(g.width, g.height, 0, 0, g.width, g.height,
                                                              whole.data(), g.width);
                        }),
              cores - 1);
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), device.planeData(0)));
    for (std::size_t k = 0; k < many.size(); ++k)
        ASSERT_EQ(static_cast<unsigned char>(out[k]), (many[k].x + 3 * many[k].y) & 0xFF);
    for (long i = 0; i < 64; ++i)
        for (long j = 0; j < 64; ++j)
            ASSERT_EQ(static_cast<unsigned char>(overview[static_cast<std::size_t>(i * 64 + j)]),
                      (j * 32 + 16 + 3 * (i * 32 + 16)) & 0xFF);
}

} // namespace
