#pragma once
// Reading a small file a user or an administrator names (settings, credentials) so that a wrong
// name is a clear error and never a hang or a flood: the file is opened without blocking, must
// be a regular file, and must fit a stated size. Header-only, so programs that do not link the
// host layer read their files the same way.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace host {

// What a file that is not a regular file is, in words.
inline const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Reads the whole of an open file descriptor that names a regular file of at most maxBytes.
// False with a message that starts with `what` (which names the file).
inline bool readSmallFd(int fd, const std::string& what, std::size_t maxBytes, std::string& text, std::string& error,
                        struct stat* info = nullptr) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        error = what + " cannot be read: " + std::strerror(errno);
        return false;
    }
    if (info) *info = st;
    if (!S_ISREG(st.st_mode)) {
        error = what + " is " + fileKind(st.st_mode) + ", not a regular file";
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        error = what + " is larger than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    text.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = what + " cannot be read: " + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        // It may grow while it is read: the cap holds for what is read, too.
        if (text.size() + static_cast<std::size_t>(n) > maxBytes) {
            error = what + " is larger than " + std::to_string(maxBytes) + " bytes";
            return false;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// Opens PATH for reading without blocking and reads it as readSmallFd does. A missing file
// sets *missing (when given) and fails.
inline bool readSmallFile(const std::string& path, const std::string& what, std::size_t maxBytes, std::string& text,
                          std::string& error, struct stat* info = nullptr, bool* missing = nullptr) {
    if (missing) *missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (missing) *missing = errno == ENOENT;
        error = what + " cannot be read: " + std::strerror(errno);
        return false;
    }
    const bool ok = readSmallFd(fd, what, maxBytes, text, error, info);
    ::close(fd);
    return ok;
}

}  // namespace host
