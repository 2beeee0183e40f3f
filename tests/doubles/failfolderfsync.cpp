// Preloaded into a test's child process (LD_PRELOAD): every fsync of a
// folder fails with EIO, as on a disk or network file system whose folder
// flush breaks after the data went out. Files are flushed as usual. No real
// file system fails a folder's fsync on demand.

#include <cerrno>

#include <dlfcn.h>
#include <sys/stat.h>

extern "C" int fsync(int fd)
{
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat st
    {
    };
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return real ? real(fd) : (errno = ENOSYS, -1);
}
