// Process running for tests: posix_spawn with pipes, or CreateProcessW with pipes.
#include "process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Starts a program with pipes on its standard streams and collects what it prints on background
// threads, so that a child with much output does not stall. The constructor merges the environment
// changes, spawns the child and starts the collecting; the caller may then write input or send a
// signal. Waiting closes the input if asked to, joins the collectors and only then fetches the
// exit code. The result is shared with the collectors under a mutex until they are joined. The
// rest changes the environment of the test process itself and asks whether a library is loaded in
// it.
extern char** environ;
#endif

namespace zentho::test {

#ifdef _WIN32
namespace {

// Converts in two calls, the first to measure and the second to fill. Empty text returns early
// because the Windows call treats a length of 0 as an error.
std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// Quoting that CommandLineToArgvW and the C runtime undo.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    // An argument without blanks or quotes goes in as it is, backslashes included. An empty one
    // needs its quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t slashes = 0;
        while (i < arg.size() && arg[i] == L'\\') ++i, ++slashes;
        if (i == arg.size()) {
            line.append(slashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            // Before a quote, n backslashes become 2n + 1: the pairs stand for the n, and the odd
            // one escapes the quote. One backslash and a quote become three and a quote.
            line.append(slashes * 2 + 1, L'\\');
        } else {
            // Anywhere else backslashes are literal and stay as many as they were.
            line.append(slashes, L'\\');
        }
        line += arg[i];
    }
    line += L'"';
}

// Runs until the pipe ends, which happens once the last write handle to it is closed, in this
// process as well as in the child.
void drain(HANDLE handle, std::string& sink, std::mutex& mutex) {
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        // Held for the append and not for the blocking read, so error_so_far does not have to wait
        // for a quiet child.
        std::lock_guard lock(mutex);
        sink.append(buffer, n);
    }
}

}  // namespace

std::string native_path(std::string_view path) {
    std::string out(path);
    // Wine shows the Unix root as drive Z:, so /tmp/a becomes Z:\tmp\a.
    if (out.starts_with('/')) out = "Z:" + out;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

// Changes nothing itself: it lists the removals that leave just these names when passed as a
// child's environment changes.
EnvChanges keep_only(const std::vector<std::string>& names) {
    EnvChanges changes;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            std::wstring entry(p);
            // The search starts at 1 because Windows keeps entries whose name itself begins with
            // =, such as =C:=C:\dir.
            const auto eq = entry.find(L'=', 1);
            if (eq == std::wstring::npos) continue;
            const auto name = entry.substr(0, eq);
            const bool kept = std::any_of(names.begin(), names.end(), [&name](const auto& keep) {
                return _wcsicmp(widen(keep).c_str(), name.c_str()) == 0;
            });
            if (!kept) changes.emplace_back(narrow(name), std::nullopt);
        }
        FreeEnvironmentStringsW(block);
    }
    return changes;
}

// The collector threads hold a plain pointer to this object, so it must not go away before
// wait_for_exit has joined them.
struct RunningProcess::Impl {
    PROCESS_INFORMATION info{};
    HANDLE in_write = INVALID_HANDLE_VALUE;
    HANDLE out_read = INVALID_HANDLE_VALUE;
    HANDLE err_read = INVALID_HANDLE_VALUE;
    std::thread out_thread;
    std::thread err_thread;
    mutable std::mutex mutex;  // over result while the threads collect
    ProcessResult result{};
    // Set by the first wait, so that later ones return the stored result instead of joining and
    // closing again.
    bool waited = false;
};

RunningProcess::RunningProcess(const std::filesystem::path& program,
                               const std::vector<std::string>& args, const EnvChanges& env,
                               const std::filesystem::path& output_file)
    : impl_(std::make_unique<Impl>()) {
    // A console of our own, which the programs started from here share: send_signal's Ctrl+C
    // then reaches them and us (we take no notice), and nobody else. Wine's console for a
    // program run from a pipe takes no console events at all.
    static const bool own_console = [] {
        FreeConsole();
        AllocConsole();
        SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
        return true;
    }();
    (void)own_console;
    // Environment: current variables (names compared without case), then the changes.
    std::map<std::wstring, std::wstring, decltype([](const std::wstring& a, const std::wstring& b) {
                 return _wcsicmp(a.c_str(), b.c_str()) < 0;
             })>
        vars;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            std::wstring entry(p);
            const auto eq = entry.find(L'=', 1);
            if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        FreeEnvironmentStringsW(block);
    }
    // Later changes win over earlier ones. A change to "path" replaces the value of an existing
    // "Path", whose spelling stays.
    for (const auto& [name, value] : env) {
        if (value)
            vars[widen(name)] = widen(*value);
        else
            vars.erase(widen(name));
    }
    std::wstring block;
    // Builds the form Windows takes: A=1 and B=2 become A=1, zero, B=2, zero, and one more zero as
    // the end. The map has already sorted them by name.
    for (const auto& [name, value] : vars) block += name + L"=" + value + L'\0';
    block += L'\0';

    const std::wstring app = widen(native_path(program.string()));
    std::wstring line;
    append_quoted(line, app);
    for (const auto& arg : args) {
        line += L' ';
        append_quoted(line, widen(arg));
    }

    // Makes both ends of each pipe inheritable; the ends this process keeps are taken out again
    // below.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE in_read, out_write, err_write;
    CreatePipe(&in_read, &impl_->in_write, &inherit, 0);
    CreatePipe(&impl_->out_read, &out_write, &inherit, 0);
    CreatePipe(&impl_->err_read, &err_write, &inherit, 0);
    // If the child inherited the write end of its own input, it would not see the input end when
    // close_input closes ours.
    SetHandleInformation(impl_->in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(impl_->out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(impl_->err_read, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Without this flag the three handles set here are ignored.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    HANDLE output = INVALID_HANDLE_VALUE;
    // The file must already exist, and it is not emptied first. The output pipe stays in place,
    // but nothing arrives in it.
    if (!output_file.empty()) {
        output =
            CreateFileW(widen(native_path(output_file.string())).c_str(), GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
        if (output == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot open " + output_file.string());
        startup.hStdOutput = output;
    }
    startup.hStdError = err_write;
    // In our process group: a group of its own would start with Ctrl+C ignored. Wine now and then
    // fails a start under load with ERROR_INTERNAL_ERROR, and the same start works a moment later.
    for (int tries = 1;; ++tries) {
        // The command line is passed as a writable buffer because CreateProcessW may change it.
        // The flag tells it that the environment block is in wide characters.
        if (CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup,
                           &impl_->info))
            break;
        // Read at once, before another call can replace it.
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || tries == 5)
            throw std::runtime_error("CreateProcessW failed for " + program.string() + " (error " +
                                     std::to_string(error) + ")");
        // Waits 100, 200, 300 and 400 ms between the five tries.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * tries));
    }
    // Our copies of the child's ends must go, or the drain threads would wait for the end of a
    // pipe that this process itself holds open.
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    CloseHandle(err_write);
    // One thread for each stream: reading them in turn could leave the child stuck on a full pipe
    // that nobody is emptying.
    impl_->out_thread =
        std::thread([impl = impl_.get()] { drain(impl->out_read, impl->result.out, impl->mutex); });
    impl_->err_thread =
        std::thread([impl = impl_.get()] { drain(impl->err_read, impl->result.err, impl->mutex); });
}

void RunningProcess::write_input(std::string_view text) {
    DWORD written = 0;
    if (!text.empty() && impl_->in_write != INVALID_HANDLE_VALUE)
        WriteFile(impl_->in_write, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void RunningProcess::close_input() {
    if (impl_->in_write != INVALID_HANDLE_VALUE) CloseHandle(impl_->in_write);
    // Marks the input as closed, so that a later wait does not close the handle twice and
    // write_input does nothing.
    impl_->in_write = INVALID_HANDLE_VALUE;
}

// The number is not used: the child gets Ctrl+C whatever was asked for. Group 0 means all
// processes on this console, this one included, and the handler set in the constructor swallows it
// here.
void RunningProcess::send_signal(int) {
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
}

ProcessResult RunningProcess::wait() {
    // A child that reads its input to the end would otherwise not exit; wait_for_exit is for one
    // that should end with its input still open.
    close_input();
    return wait_for_exit();
}

ProcessResult RunningProcess::wait_for_exit() {
    if (impl_->waited) return impl_->result;
    impl_->waited = true;
    // Joining first means all output is in, and the result can then be used without the lock. It
    // also waits for any other process that still holds the write ends.
    impl_->out_thread.join();
    impl_->err_thread.join();
    WaitForSingleObject(impl_->info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(impl_->info.hProcess, &code);
    impl_->result.exit_code = static_cast<int>(code);
    CloseHandle(impl_->info.hProcess);
    CloseHandle(impl_->info.hThread);
    CloseHandle(impl_->out_read);
    CloseHandle(impl_->err_read);
    return impl_->result;
}

#else

std::string native_path(std::string_view path) {
    return std::string(path);
}

// Names are compared with case here, and an entry without = counts as a name as a whole.
EnvChanges keep_only(const std::vector<std::string>& names) {
    EnvChanges changes;
    for (char** p = environ; *p; ++p) {
        std::string entry(*p);
        const auto name = entry.substr(0, entry.find('='));
        if (std::find(names.begin(), names.end(), name) == names.end())
            changes.emplace_back(name, std::nullopt);
    }
    return changes;
}

// As on Windows, the collector uses this object through a plain pointer until it is joined. An
// in_fd of -1 means that the input is closed.
struct RunningProcess::Impl {
    pid_t pid = 0;
    int in_fd = -1;
    std::thread collector;
    mutable std::mutex mutex;  // over result while the collector runs
    ProcessResult result{};
    bool waited = false;
};

RunningProcess::RunningProcess(const std::filesystem::path& program,
                               const std::vector<std::string>& args, const EnvChanges& env,
                               const std::filesystem::path& output_file)
    : impl_(std::make_unique<Impl>()) {
    std::map<std::string, std::string> vars;
    for (char** p = environ; *p; ++p) {
        std::string entry(*p);
        const auto eq = entry.find('=');
        // Entries without = are not passed on.
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : vars) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    // The pointers are taken once the vector is complete, since growing it could move the strings.
    // It has to live until the spawn.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    // The program's path is also the child's argv[0].
    std::vector<std::string> argv_strings{program.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    // As on Windows, the file must exist and is not emptied: the open has neither O_CREAT nor
    // O_TRUNC.
    if (output_file.empty())
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The child runs these actions in order, so the pipe ends are closed after they have been
    // copied to 0, 1 and 2. A copy of in_pipe[1] left in the child would keep its own input from
    // ending.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
        posix_spawn_file_actions_addclose(&actions, fd);
    // The ending signals at their default in the child, whatever this runner inherited (a
    // `ctest &` ignores SIGINT, nohup SIGHUP): the programs keep an ignored signal ignored.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The set of signals has no effect without this flag.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // Takes the path as given, without a search through PATH, and returns the error number itself,
    // 0 for success.
    const int spawned =
        posix_spawn(&impl_->pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // Closes the child's ends here, so that the collector sees the end of the output once the
    // child is gone.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) throw std::runtime_error("posix_spawn failed for " + program.string());
    impl_->in_fd = in_pipe[1];

    // A child that exits early must not kill us with SIGPIPE while its input is written.
    signal(SIGPIPE, SIG_IGN);
    // One thread serves both streams with poll. It has its own copies of the two descriptors,
    // closes them itself, and marks a finished one with -1.
    impl_->collector =
        std::thread([impl = impl_.get(), out_fd = out_pipe[0], err_fd = err_pipe[0]]() mutable {
            char buffer[65536];
            while (out_fd >= 0 || err_fd >= 0) {
                pollfd fds[2];
                nfds_t n = 0;
                if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
                if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
                // A failed poll, for example one interrupted by a signal, is simply tried again.
                if (poll(fds, n, -1) < 0) continue;
                for (nfds_t i = 0; i < n; ++i) {
                    // Tests for any event and not just POLLIN: when the child has closed its end,
                    // poll may report a hang-up alone, and the read that follows then returns 0.
                    if (!fds[i].revents) continue;
                    const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
                    std::string& sink = fds[i].fd == out_fd ? impl->result.out : impl->result.err;
                    if (r > 0) {
                        std::lock_guard lock(impl->mutex);
                        sink.append(buffer, static_cast<std::size_t>(r));
                    } else {
                        // The end of the stream and a read error are treated alike: this stream is
                        // done and the other goes on.
                        close(fds[i].fd);
                        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
                    }
                }
            }
        });
}

// A write may take just part of the text, so the rest is sent in further rounds. An interrupted
// write is repeated; any other failure, such as a child that has gone, drops the rest without an
// error.
void RunningProcess::write_input(std::string_view text) {
    while (!text.empty() && impl_->in_fd >= 0) {
        const ssize_t w = write(impl_->in_fd, text.data(), text.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(w));
    }
}

void RunningProcess::close_input() {
    if (impl_->in_fd >= 0) close(impl_->in_fd);
    impl_->in_fd = -1;
}

// Meant for the time before the wait: once waitpid has collected the child, its number may belong
// to another process.
void RunningProcess::send_signal(int signal) {
    kill(impl_->pid, signal);
}

ProcessResult RunningProcess::wait() {
    close_input();
    return wait_for_exit();
}

ProcessResult RunningProcess::wait_for_exit() {
    if (impl_->waited) return impl_->result;
    impl_->waited = true;
    // The collector ends when both streams have ended, so the result needs no lock from here on.
    impl_->collector.join();
    int status = 0;
    waitpid(impl_->pid, &status, 0);
    // A child ended by a signal gets 128 plus its number, as shells report it: SIGINT, 2, gives
    // 130 and SIGTERM, 15, gives 143.
    impl_->result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return impl_->result;
}

#endif

// Blocks until the child has exited, so a test that gives up early still collects it. After an
// earlier wait this returns at once.
RunningProcess::~RunningProcess() {
    wait();
}

std::string RunningProcess::error_so_far() const {
    // The collector may be appending at this moment, so the copy is made under the lock.
    std::lock_guard lock(impl_->mutex);
    return impl_->result.err;
}

ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const EnvChanges& env,
                          std::string_view input, const std::filesystem::path& output_file) {
    RunningProcess process(program, args, env, output_file);
    // All input is written before the wait. The collectors are already running, so a child that
    // answers while it reads cannot block both sides.
    process.write_input(input);
    return process.wait();
}

}  // namespace zentho::test

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace zentho::test {

#ifdef _WIN32
void set_env(const std::string& name, const std::optional<std::string>& value) {
    // Windows removes a variable set to the empty string; the loader reads both as unset.
    _wputenv_s(widen(name).c_str(), value ? widen(*value).c_str() : L"");
}

bool is_library_loaded(const std::filesystem::path& path) {
    // Looks for the file name alone, so a library of the same name loaded from another folder
    // counts too.
    return GetModuleHandleW(path.filename().c_str()) != nullptr;
}
#else
void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

bool is_library_loaded(const std::filesystem::path& path) {
    // With RTLD_NOLOAD nothing is loaded: a handle comes back just when the library is already
    // there. It adds a reference, which the dlclose below gives back.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}
#endif

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    // Must come before set_env replaces the value. A variable that was not set leaves saved_
    // untouched.
    if (const char* current = std::getenv(name_.c_str())) saved_ = current;
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
    set_env(name_, saved_);
}

}  // namespace zentho::test
