#include "output/results_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/signals_held.h"

namespace {

std::string failure(const std::string& path, const char* what, int error) {
    return "Error: " + path + ": " + what + ": " + std::strerror(error);
}

// The whole content, then on disk: a crash after the rename must not leave
// an empty file in place of the old one. Returns 0 or the errno value.
int write_durably(int fd, const std::string& content, const FileCalls& calls) {
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = calls.write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        written += static_cast<std::size_t>(n);
    }
    if (calls.fsync(fd) != 0) return errno;
    return 0;
}

// Gives the unnamed file fd a fresh name beside path. A name that exists is
// never reused or followed: the link fails and the next name is tried.
int link_beside(int fd, const std::string& path, std::string& name) {
    const std::string through_proc = "/proc/self/fd/" + std::to_string(fd);
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        name = path;
        name += '.';
        name += std::to_string(::getpid());
        name += '-';
        name += std::to_string(attempt);
        if (::linkat(AT_FDCWD, through_proc.c_str(), AT_FDCWD, name.c_str(),
                     AT_SYMLINK_FOLLOW) == 0) {
            return 0;
        }
        error = errno;
        // Without /proc, a privileged process can still link the descriptor.
        if (error != EEXIST && ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
            return 0;
        }
    }
    name.clear();
    return error;
}

// The last step of both ways: the written file, named `temporary`, is closed
// (a failed close can mean a failed write) and renamed over the target.
std::string close_and_rename(int fd, const std::string& temporary, const std::string& path,
                             const FileCalls& calls) {
    if (calls.close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failure(path, "cannot write", error);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failure(path, "cannot replace it", error);
    }
    return "";
}

std::string replace_through_named_file(const std::string& path, const std::string& content,
                                       const FileCalls& calls) {
    const SignalsHeld held;
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return failure(path, "cannot create a temporary file beside it", errno);

    const auto abandon = [&](const char* what, int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return failure(path, what, error);
    };

    // mkstemp creates the file private to its owner; give it the mode that a
    // plainly created file would have.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) return abandon("cannot set its permissions", errno);

    if (const int error = write_durably(fd, content, calls)) return abandon("cannot write", error);
    return close_and_rename(fd, temporary, path, calls);
}

}  // namespace

std::string replace_file(const std::string& path, const std::string& content,
                         const FileCalls& given) {
    FileCalls calls = given;
    if (calls.write == nullptr) calls.write = ::write;
    if (calls.fsync == nullptr) calls.fsync = ::fsync;
    if (calls.close == nullptr) calls.close = ::close;
    const FileSizeSignalIgnored file_size_signal;

    if (!calls.unnamed_file) return replace_through_named_file(path, content, calls);

    // In the target's folder, so that the rename stays within one file system.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0              ? std::string("/")
                                                         : path.substr(0, slash);
    // The mode is 0666 less the umask, as for any file created plainly.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        // File systems (and kernels) without unnamed files say so in these ways.
        if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS) {
            return replace_through_named_file(path, content, calls);
        }
        return failure(path, "cannot create a temporary file beside it", error);
    }

    // Until it is linked the file has no name: a process ended here, by any
    // signal, leaves nothing behind.
    if (const int error = write_durably(fd, content, calls)) {
        ::close(fd);
        return failure(path, "cannot write", error);
    }

    const SignalsHeld held;
    std::string temporary;
    if (const int error = link_beside(fd, path, temporary)) {
        ::close(fd);
        return failure(path, "cannot create a temporary file beside it", error);
    }
    return close_and_rename(fd, temporary, path, calls);
}

std::string replace_file(const std::string& path, const std::string& content,
                         WriteCall write_call) {
    FileCalls calls;
    calls.write = write_call;
    return replace_file(path, content, calls);
}
