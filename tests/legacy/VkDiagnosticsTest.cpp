#include <legacy/CVkList.h>
#include <legacy/VkDiagnostics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

using ZanLegacy::CVkDiagnosticCapture;
using ZanLegacy::CVkList;
using ZanLegacy::VkPrintDiagnostic;

TEST(VkDiagnostics, PrintsUtf8AndLeavesStandardOutputNarrow) {
    testing::internal::CaptureStdout();
    VkPrintDiagnostic(L"Error: caf\u00e9 \u20ac");
    CVkList(ZanLegacy::eVkKeyInt).Append(nullptr);
    std::printf("|printf %d\n", 1);
    std::cout << "cout" << std::endl;
    VkPrintDiagnostic(nullptr);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Error: caf\xC3\xA9 \xE2\x82\xAC"
                   "Error: Need a key for the object to append!"
                   "|printf 1\ncout\n");
    EXPECT_LE(std::fwide(stdout, 0), 0);
}

TEST(VkDiagnostics, CapturesNestAndReplacePrinting) {
    testing::internal::CaptureStdout();
    {
        CVkDiagnosticCapture outer;
        VkPrintDiagnostic(L"one");
        {
            CVkDiagnosticCapture inner;
            VkPrintDiagnostic(L"two");
            EXPECT_EQ(inner.Text(), "two");
        }
        VkPrintDiagnostic(L"three");
        EXPECT_EQ(outer.Text(), "onethree");
        outer.Clear();
        EXPECT_EQ(outer.Text(), "");
    }
    VkPrintDiagnostic(L"four");
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "four");
}

namespace {

// Diagnostics printed on this thread while the body runs, and what reached standard output.
std::string printedToStdout(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    body();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

} // namespace

// Three nested captures destroyed in every order: after each destruction the innermost capture still
// alive collects (the one created last among them), or standard output once none is left.
TEST(VkDiagnostics, CapturesMayBeDestroyedInAnyOrder) {
    std::array<int, 3> order = {0, 1, 2};
    do {
        SCOPED_TRACE(testing::Message() << "order " << order[0] << order[1] << order[2]);
        const std::string out = printedToStdout([&] {
            std::array<std::unique_ptr<CVkDiagnosticCapture>, 3> captures;
            for (auto& c : captures)
                c = std::make_unique<CVkDiagnosticCapture>();
            std::array<std::string, 3> expected;
            for (int step = 0; step < 3; ++step) {
                captures[order[step]].reset();
                int innermost = -1;
                for (int i = 0; i < 3; ++i)
                    if (captures[i])
                        innermost = i;
                const std::string line = "after " + std::to_string(step);
                VkPrintDiagnostic(std::wstring(line.begin(), line.end()).c_str());
                if (innermost >= 0)
                    expected[innermost] += line;
                for (int i = 0; i < 3; ++i) {
                    if (captures[i]) {
                        EXPECT_EQ(captures[i]->Text(), expected[i]) << "capture " << i;
                    }
                }
            }
        });
        EXPECT_EQ(out, "after 2");
    } while (std::next_permutation(order.begin(), order.end()));
}

// A capture destroyed on another thread leaves its own thread's chain sound, also while that thread
// prints; one that outlives its thread collects nothing more and reaches nothing of it.
TEST(VkDiagnostics, CapturesDestroyedOnAnotherThreadOrAfterTheirThread) {
    const std::string out = printedToStdout([] {
        CVkDiagnosticCapture outer;
        auto inner = std::make_unique<CVkDiagnosticCapture>();
        VkPrintDiagnostic(L"a");
        std::atomic<bool> destroyed{false};
        std::thread other([&] {
            inner.reset();
            destroyed = true;
        });
        // Printing goes on while the other thread takes the inner capture out of this thread's chain.
        while (!destroyed)
            VkPrintDiagnostic(L".");
        other.join();
        outer.Clear();
        VkPrintDiagnostic(L"b");
        EXPECT_EQ(outer.Text(), "b");

        // A capture made on a thread that has ended: destroying it must not touch the chain of a thread
        // started later (which may take over the ended thread's storage).
        std::unique_ptr<CVkDiagnosticCapture> orphan;
        std::thread maker([&] {
            orphan = std::make_unique<CVkDiagnosticCapture>();
            VkPrintDiagnostic(L"orphan's");
        });
        maker.join();
        EXPECT_EQ(orphan->Text(), "orphan's");
        std::string seen;
        std::thread later([&] {
            CVkDiagnosticCapture own;
            orphan.reset();
            VkPrintDiagnostic(L"later");
            seen = own.Text();
        });
        later.join();
        EXPECT_EQ(seen, "later");
        VkPrintDiagnostic(L"c");
        EXPECT_EQ(outer.Text(), "bc");
    });
    EXPECT_EQ(out, "");
}
