#pragma once

// A body run in a child process with a time limit, for tests of calls that may hang (a FIFO opened for
// reading) or raise a signal (a write into a mapping that the file system cannot back): a regression then
// ends the child, and the test reports it, instead of hanging or killing the test program.
//
//   const ZanTest::ChildOutcome run = ZanTest::runInChild([&] { return std::string("what it saw"); });
//   EXPECT_EQ(run.signal, 0);
//   EXPECT_EQ(run.text, "what it saw");

#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace ZanTest {

struct ChildOutcome {
    std::string text; // what the body returned, or "exception: " and its message
    int signal = 0;   // the signal that ended the child (SIGALRM when the time ran out), 0 when it exited
    int exitCode = -1;
};

inline ChildOutcome runInChild(const std::function<std::string()>& body, unsigned seconds = 20) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return {"no pipe: " + std::string(std::strerror(errno)), 0, -1};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        ::alarm(seconds);
        std::string text;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("exception: ") + e.what();
        } catch (...) {
            text = "exception";
        }
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(pipeEnds[1], text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    ChildOutcome outcome;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        outcome.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return {"no child: " + std::string(std::strerror(errno)), 0, -1};
    if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    else if (WIFEXITED(status))
        outcome.exitCode = WEXITSTATUS(status);
    return outcome;
}

} // namespace ZanTest
