// Preloaded into a program (LD_PRELOAD) to make flock() on files named
// "instance.lock" fail with the errno in QUARN_TEST_FLOCK_ERRNO, as a home
// on NFS without a lock daemon answers (ENOLCK) or a failing disk (EIO).
// Every other flock() is the C library's own.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <unistd.h>

namespace {

bool isInstanceLock(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    static constexpr char kName[] = "/instance.lock";
    const std::size_t length = std::strlen(target);
    return length >= sizeof kName - 1 && std::strcmp(target + length - (sizeof kName - 1), kName) == 0;
}

} // namespace

extern "C" int flock(int fd, int operation)
{
    const char *error = std::getenv("QUARN_TEST_FLOCK_ERRNO");
    if (error && isInstanceLock(fd)) {
        errno = std::atoi(error);
        return -1;
    }
    using Flock = int (*)(int, int);
    static const Flock next = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, operation);
}
