// Runs a program with its standard output and error sent to files and prints its wall time, its
// CPU time (user and system, in microseconds) and its peak resident memory (KiB), which
// /usr/bin/time gives only to the hundredth of a second. Linux only.
// Usage: measure_run OUT ERR PROGRAM [ARG...]   (prints "WALL_US CPU_US PEAK_KIB"; fails as the
// program does)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: measure_run OUT ERR PROGRAM [ARG...]\n");
        return 2;
    }
    const int out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) {
        std::perror("measure_run");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execv(argv[3], argv + 3);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) {
        std::perror("measure_run");
        return 2;
    }
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    const auto us = [](const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; };
    std::printf("%lld %ld %ld\n", static_cast<long long>(wall.count()),
                us(usage.ru_utime) + us(usage.ru_stime), usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
