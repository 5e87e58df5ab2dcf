#pragma once

#include <io/ZanExport.h>

#include <mutex>
#include <string>

namespace ZanLegacy {

// The one sink of the legacy library's diagnostics ("Error: ..." lines). The wide text is written,
// without a line end of its own, as UTF-8 to standard output through narrow stdio, so the stream's
// orientation stays narrow and the program's own printf and std::cout output keeps appearing.
// Characters above U+10FFFF are written as '!'. Thread-safe: lines of two threads are never mixed.
ZAN_EXPORT void VkPrintDiagnostic(const wchar_t* text);

// While an object of this class lives, the diagnostics that the thread that created it prints are
// collected in it instead of being printed; other threads print as before, or into captures of their own.
// Captures nest per thread: the innermost living capture of a thread collects. A capture may be destroyed
// in any order and on any thread (held in a std::unique_ptr, say): it leaves its thread's chain wherever
// it stands there, and the capture created before it collects again if it was the innermost. A capture
// that outlives its thread collects nothing more. Text and Clear may be called from any thread.
class ZAN_EXPORT CVkDiagnosticCapture {
public:
    CVkDiagnosticCapture();
    ~CVkDiagnosticCapture();
    CVkDiagnosticCapture(const CVkDiagnosticCapture&) = delete;
    CVkDiagnosticCapture& operator=(const CVkDiagnosticCapture&) = delete;

    // Everything collected so far, as UTF-8.
    std::string Text() const;
    void Clear();

private:
    friend void VkPrintDiagnostic(const wchar_t* text);
    friend struct VkDiagnosticChain;
    // The thread's chain, a doubly linked list under one process-wide lock: the capture created before
    // this one on its thread, the one created after it, and the thread's slot of the innermost capture
    // (null once that thread has ended).
    CVkDiagnosticCapture* m_previous;
    CVkDiagnosticCapture* m_next;
    CVkDiagnosticCapture** m_innermost;
    mutable std::mutex m_mutex;
    std::string m_text;
};

} // namespace ZanLegacy
