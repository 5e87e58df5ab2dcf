#include <legacy/VkDiagnostics.h>

#include <legacy/CVkStringA.h>
#include <legacy/CVkStringUtils.h>

#include <cstdio>
#include <mutex>

namespace ZanLegacy {
namespace {

// Serialises writes to standard output. Never destroyed: diagnostics may come from static destructors.
std::mutex& sinkMutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}

// Guards every thread's chain of captures: a capture may leave its chain from another thread while its
// own thread prints. Never destroyed, like the sink's.
std::mutex& chainMutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}

// The innermost capture of this thread, or null when its diagnostics go to standard output. Read and
// written under chainMutex() only.
thread_local CVkDiagnosticCapture* innermostCapture = nullptr;

// Ends this thread's chain when the thread ends, so that captures that outlive it never reach back into
// its storage.
struct ThreadChainEnd {
    bool armed = false;
    ~ThreadChainEnd();
};
thread_local ThreadChainEnd threadChainEnd;

} // namespace

struct VkDiagnosticChain {
    // Under chainMutex().
    static void link(CVkDiagnosticCapture& capture) {
        capture.m_innermost = &innermostCapture;
        capture.m_previous = innermostCapture;
        if (capture.m_previous)
            capture.m_previous->m_next = &capture;
        innermostCapture = &capture;
    }

    // Under chainMutex(): wherever the capture stands, its neighbours are joined.
    static void unlink(CVkDiagnosticCapture& capture) {
        if (capture.m_next)
            capture.m_next->m_previous = capture.m_previous;
        else if (capture.m_innermost)
            *capture.m_innermost = capture.m_previous;
        if (capture.m_previous)
            capture.m_previous->m_next = capture.m_next;
        capture.m_previous = capture.m_next = nullptr;
        capture.m_innermost = nullptr;
    }

    // Under chainMutex(): the captures of the ending thread keep their links to each other but no longer
    // to its slot.
    static void endThread() {
        for (CVkDiagnosticCapture* c = innermostCapture; c; c = c->m_previous)
            c->m_innermost = nullptr;
        innermostCapture = nullptr;
    }
};

namespace {

ThreadChainEnd::~ThreadChainEnd() {
    std::lock_guard<std::mutex> lock(chainMutex());
    VkDiagnosticChain::endThread();
}

} // namespace

void VkPrintDiagnostic(const wchar_t* text) {
    if (!text)
        return;
    CVkStringA utf8;
    CVkStringUtils::WtoUTF8(text, utf8);
    {
        // Held while the text is added, so that the capture cannot be destroyed meanwhile.
        std::lock_guard<std::mutex> chain(chainMutex());
        if (CVkDiagnosticCapture* capture = innermostCapture) {
            std::lock_guard<std::mutex> lock(capture->m_mutex);
            capture->m_text.append(utf8.GetString(), utf8.GetLength());
            return;
        }
    }
    std::lock_guard<std::mutex> lock(sinkMutex());
    std::fwrite(utf8.GetString(), 1, utf8.GetLength(), stdout);
}

CVkDiagnosticCapture::CVkDiagnosticCapture() : m_previous(nullptr), m_next(nullptr), m_innermost(nullptr) {
    // Its first use on a thread sets it up to run when the thread ends.
    threadChainEnd.armed = true;
    std::lock_guard<std::mutex> lock(chainMutex());
    VkDiagnosticChain::link(*this);
}

CVkDiagnosticCapture::~CVkDiagnosticCapture() {
    std::lock_guard<std::mutex> lock(chainMutex());
    VkDiagnosticChain::unlink(*this);
}

std::string CVkDiagnosticCapture::Text() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
}

void CVkDiagnosticCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text.clear();
}

} // namespace ZanLegacy
