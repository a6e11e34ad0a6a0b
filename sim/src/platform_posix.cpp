// The platform layer on Linux and other POSIX systems: a Unix-domain socket in a directory only
// its user can enter, guarded by a lock file that dies with its process.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <pthread.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "platform.hpp"

namespace zentho::sim::platform {

namespace fs = std::filesystem;

namespace {

std::string system_error(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// The folders an endpoint may live in, in order of preference. They come from the user id
// alone, never from the environment: MCP clients start their servers with a stripped one, and
// those must still find a simulator started from a login shell. The folder under the home
// directory serves only when another user holds the one in /tmp.
std::vector<fs::path> endpoint_directories() {
    std::vector<fs::path> folders{fs::path("/tmp") / ("zentho-sim-" + std::to_string(::geteuid()))};
    std::string home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
        home = found->pw_dir;
    } else if (const char* variable = std::getenv("HOME")) {
        home = variable;
    }
    if (home.starts_with('/')) folders.push_back(fs::path(home) / ".zentho-sim");
    return folders;
}

enum class Folder { Absent, Private, Foreign };

// A folder is ours only when it is a real directory of this user that no one else may enter;
// anything else might be a trap set by another user, so neither side uses it.
Folder folder_state(const fs::path& directory) {
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0)
        return errno == ENOENT ? Folder::Absent : Folder::Foreign;
    bool ours = S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
    return ours ? Folder::Private : Folder::Foreign;
}

std::string not_private(const fs::path& directory) {
    return directory.string() + " is not a private directory of this user (owner only, mode 0700)";
}

std::expected<void, std::string> make_private(const fs::path& directory) {
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(system_error("cannot create " + directory.string()));
    }
    if (folder_state(directory) != Folder::Private) return std::unexpected(not_private(directory));
    return {};
}

fs::path socket_in(const fs::path& directory, const std::string& name) {
    return directory / (name + ".sock");
}

fs::path lock_for(fs::path socket) {
    return socket.replace_extension(".lock");
}

bool fill_address(const fs::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    if (text.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

std::optional<std::uint64_t> read_pid(int fd) {
    char text[32] = {};
    auto n = ::pread(fd, text, sizeof(text) - 1, 0);
    if (n <= 0) return std::nullopt;
    char* end = nullptr;
    auto pid = std::strtoull(text, &end, 10);
    if (end == text) return std::nullopt;
    return pid;
}

std::string holder_name(std::optional<std::uint64_t> pid) {
    return pid ? "zentho-sim (pid " + std::to_string(*pid) + ")" : "zentho-sim";
}

}  // namespace

struct Stream::Impl {
    int fd = -1;
    std::chrono::microseconds spin{0};
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

bool Stream::write_all(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        auto n = ::send(impl_->fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool Stream::read_exact(void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    if (impl_->spin.count() > 0 && size > 0) {
        auto until = std::chrono::steady_clock::now() + impl_->spin;
        ssize_t n = -1;
        do {
            n = ::recv(impl_->fd, bytes, size, MSG_DONTWAIT);
        } while (n < 0 && (errno == EAGAIN || errno == EINTR) &&
                 std::chrono::steady_clock::now() < until);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
        if (n > 0) {
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    while (size > 0) {
        auto n = ::recv(impl_->fd, bytes, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void Stream::shutdown() {
    ::shutdown(impl_->fd, SHUT_RDWR);
}

void Stream::set_spin(std::chrono::microseconds spin) {
    impl_->spin = spin;
}

std::expected<Endpoint, std::string> detail::endpoint_at(const std::string& name) {
    auto folders = endpoint_directories();
    auto chosen = std::ranges::find_if(
        folders, [](const fs::path& folder) { return folder_state(folder) != Folder::Foreign; });
    Endpoint endpoint{name, {}, {}};
    if (chosen == folders.end()) {
        // Nowhere is ours: Listener::open names every folder, and clients find nothing.
        chosen = folders.begin();
    } else if (chosen != folders.begin()) {
        endpoint.note = not_private(folders.front()) + ", so the endpoint lives in " +
                        chosen->string() + " instead";
    }
    auto path = socket_in(*chosen, name);
    sockaddr_un address{};
    if (!fill_address(path, address)) {
        return std::unexpected("the endpoint path " + path.string() + " is too long for a socket");
    }
    endpoint.address = path.string();
    return endpoint;
}

namespace {

std::optional<Stream> connect_to(const fs::path& path) {
    if (folder_state(path.parent_path()) != Folder::Private) return std::nullopt;
    sockaddr_un address{};
    if (!fill_address(path, address)) return std::nullopt;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    auto impl = std::make_unique<Stream::Impl>();
    impl->fd = fd;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return std::nullopt;
    }
    return Stream(std::move(impl));
}

// Another simulator's endpoint of this name, when one holds it: its socket path and who holds it.
std::optional<std::pair<fs::path, std::string>> held_elsewhere(const Endpoint& endpoint) {
    for (const auto& folder : endpoint_directories()) {
        auto socket = socket_in(folder, endpoint.name);
        if (socket == fs::path(endpoint.address) || folder_state(folder) != Folder::Private)
            continue;
        int fd = ::open(lock_for(socket).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
        auto pid = held ? read_pid(fd) : std::nullopt;
        ::close(fd);
        if (held) return std::pair{socket, holder_name(pid)};
    }
    return std::nullopt;
}

}  // namespace

std::optional<Stream> connect(const Endpoint& endpoint) {
    if (auto stream = connect_to(endpoint.address)) return stream;
    // A simulator that started while another user held the first folder lives in the next one,
    // even once that folder is free again.
    for (const auto& folder : endpoint_directories()) {
        auto socket = socket_in(folder, endpoint.name);
        if (socket == fs::path(endpoint.address)) continue;
        if (auto stream = connect_to(socket)) return stream;
    }
    return std::nullopt;
}

struct Listener::Impl {
    fs::path socket;
    fs::path lock;
    int lock_fd = -1;
    int listen_fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    bool stale = false;

    ~Impl() {
        if (listen_fd >= 0) {
            ::close(listen_fd);
            ::unlink(socket.c_str());
        }
        for (int fd : {wake_read, wake_write}) {
            if (fd >= 0) ::close(fd);
        }
        if (lock_fd >= 0) {
            // Unlink before unlocking, so a starter never locks a file that is about to vanish.
            ::unlink(lock.c_str());
            ::close(lock_fd);
        }
    }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::expected<Listener, std::string> Listener::open(const Endpoint& endpoint) {
    auto impl = std::make_unique<Impl>();
    impl->socket = endpoint.address;
    impl->lock = lock_for(impl->socket);
    if (auto ok = make_private(impl->socket.parent_path()); !ok) {
        std::string message = "no private folder for the endpoint: " + ok.error();
        for (const auto& folder : endpoint_directories()) {
            if (folder != impl->socket.parent_path()) message += "; " + not_private(folder);
        }
        return std::unexpected(message);
    }
    auto busy = [&endpoint](const fs::path& socket, const std::string& holder) {
        return std::unexpected("endpoint \"" + endpoint.name + "\" (" + socket.string() +
                               ") is in use by another " + holder +
                               "; stop it with zentho-sim --stop, or choose another "
                               "endpoint with --endpoint or ZENTHO_SIM_ENDPOINT");
    };
    if (auto other = held_elsewhere(endpoint)) return busy(other->first, other->second);

    // The lock is what says the endpoint is taken: the system drops it when its holder dies,
    // however it dies. A lock file replaced while we waited is tried again.
    for (;;) {
        int fd = ::open(impl->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return std::unexpected(system_error("cannot open " + impl->lock.string()));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            auto pid = read_pid(fd);
            ::close(fd);
            return busy(impl->socket, holder_name(pid));
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::stat(impl->lock.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            impl->lock_fd = fd;
            break;
        }
        ::close(fd);
    }
    auto pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(impl->lock_fd, 0) != 0 ||
        ::pwrite(impl->lock_fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        return std::unexpected(system_error("cannot write " + impl->lock.string()));
    }

    struct stat old {};
    if (::lstat(impl->socket.c_str(), &old) == 0) {
        impl->stale = true;
        if (::unlink(impl->socket.c_str()) != 0) {
            return std::unexpected(system_error("cannot remove " + impl->socket.string()));
        }
    }
    sockaddr_un address{};
    fill_address(impl->socket, address);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(system_error("cannot create a socket"));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        auto message = system_error("cannot bind " + impl->socket.string());
        ::close(fd);
        return std::unexpected(message);
    }
    impl->listen_fd = fd;
    ::chmod(impl->socket.c_str(), 0600);
    if (::listen(fd, 64) != 0) return std::unexpected(system_error("cannot listen"));
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(system_error("cannot make a pipe"));
    impl->wake_read = wake[0];
    impl->wake_write = wake[1];
    return Listener(std::move(impl));
}

bool Listener::cleared_stale() const {
    return impl_->stale;
}

std::optional<Stream> Listener::accept() {
    for (;;) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(impl_->listen_fd, &ready);
        FD_SET(impl_->wake_read, &ready);
        int top = std::max(impl_->listen_fd, impl_->wake_read) + 1;
        if (::select(top, &ready, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (FD_ISSET(impl_->wake_read, &ready)) return std::nullopt;
        int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return std::nullopt;
        }
        auto impl = std::make_unique<Stream::Impl>();
        impl->fd = fd;
        // Only this user may talk to the simulator, even should the directory be opened up.
        ucred peer{};
        socklen_t size = sizeof(peer);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.uid != ::geteuid()) {
            continue;
        }
        return Stream(std::move(impl));
    }
}

void Listener::wake() {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake_write, &byte, 1);
}

struct OutputFile::Impl {
    int fd = -1;
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

OutputFile::OutputFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

std::expected<OutputFile, std::string> OutputFile::create(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    return OutputFile(std::move(impl));
}

bool OutputFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::write(impl_->fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<fs::path> path_from_utf8(std::string_view text) {
    return fs::path(text);
}

std::uint64_t process_id() {
    return static_cast<std::uint64_t>(::getpid());
}

void die_abruptly() {
    ::kill(::getpid(), SIGKILL);
    std::_Exit(137);
}

std::vector<std::string> start_program(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void use_fine_timers() {}

namespace {

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void prepare_interrupts() {
    auto set = interrupt_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_interrupt(const std::function<bool()>& should_stop) {
    auto set = interrupt_signals();
    timespec pause{0, 20'000'000};
    while (!should_stop()) {
        if (::sigtimedwait(&set, nullptr, &pause) > 0) return;
    }
}

void StartupReport::send(std::string_view line) {
    if (handle_ < 0) return;
    std::string text(line);
    text += '\n';
    [[maybe_unused]] auto n = ::write(static_cast<int>(handle_), text.data(), text.size());
    ::close(static_cast<int>(handle_));
    handle_ = -1;
}

namespace {

int relay_startup(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    ::close(fd);
    return detail::relay_startup_line(line);
}

bool redirect(int target, const char* path, int flags) {
    int fd = ::open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::dup2(fd, target) >= 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::variant<int, StartupReport> detach(const std::vector<std::string>&,
                                        const std::optional<fs::path>& log) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        std::cerr << "zentho-sim: " << system_error("cannot make a pipe") << std::endl;
        return 1;
    }
    std::cout.flush();
    std::cerr.flush();
    auto pid = ::fork();
    if (pid < 0) {
        std::cerr << "zentho-sim: " << system_error("cannot start in the background") << std::endl;
        return 1;
    }
    if (pid > 0) {
        ::close(report[1]);
        return relay_startup(report[0]);
    }
    ::close(report[0]);
    ::setsid();
    // The parent's caller may be waiting for its streams to close; the background process keeps
    // none of them.
    std::string log_path = log ? log->string() : "/dev/null";
    bool ok = redirect(STDIN_FILENO, "/dev/null", O_RDONLY) &&
              redirect(STDOUT_FILENO, "/dev/null", O_WRONLY) &&
              redirect(STDERR_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND);
    StartupReport child(report[1]);
    if (!ok) {
        child.send("error zentho-sim: cannot open the log file " + log_path);
        std::_Exit(1);
    }
    return child;
}

StartupReport detached_child_report() {
    return StartupReport(-1);
}

}  // namespace zentho::sim::platform
