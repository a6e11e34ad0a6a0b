// Temporary files and folders this process made: removed when the process ends normally, also
// while a thread that still waits on one is left running at exit.
#pragma once

#include <filesystem>
#include <system_error>

namespace zentho {

// Notes a file or folder to remove at exit, newest first: a folder is tracked before the files
// made in it, and is removed only if empty.
// Callable from any thread; the first call installs the exit handler.
void track_temporary(const std::filesystem::path& path);
// Stops tracking a path its owner has removed itself.
void forget_temporary(const std::filesystem::path& path);

// Removes every tracked path now, ignoring failures. Runs by itself at a normal exit; a program
// that ends without running exit handlers (std::_Exit) calls it first. Later calls to
// track_temporary are not remembered: the process is ending.
void remove_temporaries();

// A temporary file, removed whatever happens to its owner, and at the latest when the process
// ends normally, even while its owner still waits on it. Whatever the path held is removed first.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {
        remove();
        track_temporary(path_);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    // A file that cannot be removed yet (on Windows, one the application still has open without
    // delete sharing) stays tracked, so that the exit tries again.
    ~TemporaryFile() {
        if (remove()) forget_temporary(path_);
    }

    const std::filesystem::path& path() const { return path_; }

  private:
    bool remove() {
        std::error_code error;
        std::filesystem::remove(path_, error);
        return !error;
    }
    std::filesystem::path path_;
};

}  // namespace zentho
