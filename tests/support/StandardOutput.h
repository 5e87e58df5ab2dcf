#pragma once

// What code prints on standard output, from any thread, for tests that a library call prints nothing.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ZanTest {

// What standard output receives while f runs.
inline std::string standardOutputOf(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Runs body(0) .. body(threads - 1) on as many threads at once, and joins them.
inline void onThreads(int threads, const std::function<void(int)>& body) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back(body, t);
    for (std::thread& thread : running)
        thread.join();
}

} // namespace ZanTest
