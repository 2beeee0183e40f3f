#include "platform/executabletrust.h"
#include "platform/filesecurity.h"

#include <QDir>
#include <QFile>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn::platform {

namespace {

// 1 MiB reads keep the digest bound by the hash rather than by system calls
// (2 and 4 MiB measured no faster on the 258 MB executable), and memory stays
// bounded whatever the file's size.
constexpr std::size_t kDigestChunk = std::size_t { 1 } << 20;

#if defined(__x86_64__)
constexpr Elf64_Half kNativeMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half kNativeMachine = EM_AARCH64;
#else
// No reviewed build exists for other machines; nothing is native.
constexpr Elf64_Half kNativeMachine = EM_NONE;
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kNativeData = ELFDATA2LSB;
#else
constexpr unsigned char kNativeData = ELFDATA2MSB;
#endif

using Descriptor = FileDescriptor;

// O_NONBLOCK so that a FIFO planted at the path can never block the open;
// nothing here reads anything but regular files, for which it has no effect.
Descriptor openForReading(const QString &path, bool followLinks)
{
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (!followLinks)
        flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(nativePath(path).constData(), flags);
    } while (fd < 0 && errno == EINTR);
    return Descriptor(fd);
}

bool isNativeElf(int fd)
{
    std::array<unsigned char, sizeof(Elf64_Ehdr)> header {};
    constexpr std::size_t needed = offsetof(Elf64_Ehdr, e_machine) + sizeof(Elf64_Half);
    std::size_t got = 0;
    while (got < needed) {
        const ssize_t n = ::pread(fd, header.data() + got, needed - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    if (std::memcmp(header.data(), ELFMAG, SELFMAG) != 0)
        return false;
    if (header[EI_CLASS] != ELFCLASS64 || header[EI_DATA] != kNativeData)
        return false;
    // Same byte order as this machine (checked above), so a plain copy reads it.
    Elf64_Half machine = 0;
    std::memcpy(&machine, header.data() + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
    return kNativeMachine != EM_NONE && machine == kNativeMachine;
}

std::optional<QString> digestOf(int fd)
{
    // Tell the kernel to read ahead aggressively; advice only, so its failure
    // changes nothing.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kDigestChunk]);
    if (!buffer)
        return std::nullopt;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), kDigestChunk);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n)) != 1)
            return std::nullopt;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != 32)
        return std::nullopt;
    static constexpr char hex[] = "0123456789abcdef";
    QString text(64, Qt::Uninitialized);
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = QLatin1Char(hex[digest[i] >> 4]);
        text[2 * i + 1] = QLatin1Char(hex[digest[i] & 0xF]);
    }
    return text;
}

bool isRegularOwnedBy(const struct stat &st, uid_t uid)
{
    return S_ISREG(st.st_mode) && st.st_uid == uid;
}

bool isRegularOwnedAs(const struct stat &st, ExecutableOwner owner)
{
    const uid_t uid = ::getuid();
    return S_ISREG(st.st_mode) && (st.st_uid == uid || (owner == ExecutableOwner::realUserOrRoot && st.st_uid == 0));
}

} // namespace

bool isOwnedRegularFile(const QString &path)
{
    struct stat st
    {
    };
    return ::lstat(nativePath(path).constData(), &st) == 0 && isRegularOwnedBy(st, ::getuid());
}

bool isOwnedPrivateDirectory(const QString &path)
{
    struct stat st
    {
    };
    return ::lstat(nativePath(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()
        && (st.st_mode & 0077) == 0;
}

bool isNativeExecutableImage(const QString &path)
{
    const Descriptor fd = openForReading(path, true);
    return fd.isValid() && isNativeElf(fd.get());
}

std::optional<QString> sha256Hex(const QString &path)
{
    const Descriptor fd = openForReading(path, true);
    struct stat st
    {
    };
    if (!fd.isValid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return digestOf(fd.get());
}

bool isExecutableFile(const QString &path)
{
    const QByteArray p = nativePath(path);
    struct stat st
    {
    };
    return ::stat(p.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.constData(), X_OK) == 0;
}

std::optional<QString> resolvingSymlinks(const QString &path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(nativePath(path).constData(), nullptr), &std::free);
    if (!resolved)
        return std::nullopt;
    return QFile::decodeName(resolved.get());
}

QString standardizedPath(const QString &path)
{
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
}

FileDescriptor openTrustedExecutable(const QString &path, const QString &pinnedDigest, ExecutableOwner owner)
{
    // No build can match a malformed pin: refuse before reading the whole file.
    if (pinnedDigest.size() != 64)
        return Descriptor::failure(EACCES);
    struct stat atPath
    {
    };
    if (::lstat(nativePath(path).constData(), &atPath) != 0 || !isRegularOwnedAs(atPath, owner))
        return Descriptor::failure(EACCES);

    Descriptor fd = openForReading(path, false);
    struct stat opened
    {
    };
    if (!fd.isValid() || ::fstat(fd.get(), &opened) != 0 || !isRegularOwnedAs(opened, owner)
        || opened.st_dev != atPath.st_dev || opened.st_ino != atPath.st_ino)
        return Descriptor::failure(EACCES);

    if (!isNativeElf(fd.get()))
        return Descriptor::failure(EACCES);

    // Code signatures: Linux has no signing authority that vouches for an
    // executable, so this digest of one reviewed build is the whole proof of
    // origin. Nothing weaker (a version string, a file name) stands in for it.
    const std::optional<QString> digest = digestOf(fd.get());
    if (!digest || *digest != pinnedDigest)
        return Descriptor::failure(EACCES);

    const QString standardized = standardizedPath(path);
    const std::optional<QString> resolved = resolvingSymlinks(standardized);
    if (!resolved || *resolved != standardized)
        return Descriptor::failure(EACCES);
    return fd;
}

bool isTrustedExecutable(const QString &path, const QString &pinnedDigest, ExecutableOwner owner)
{
    return openTrustedExecutable(path, pinnedDigest, owner).isValid();
}

} // namespace quarn::platform
