/*
 * Decides whether an installer file may be run, and pins the file that was checked. The file is
 * read from its end: a trailer leads to signed lines, whose Ed25519 signature is verified before
 * the content size, digest and identity values in them are used. Package trust then checks the ELF
 * layout, the signing key and the content hash, while the identity check compares the signed
 * product values with the caller's. Each verification opens the path anew, so a lock taken
 * beforehand and tested afterwards shows whether the path still names the same, unchanged file.
 */
#include "platform/windows_update_trust.h"

#include "platform/installer_signature.h"
#include "platform/update_build.h"

#include <QCryptographicHash>
#include <QFile>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvani::application {

namespace {

constexpr qint64 elfHeaderSize = 64;
constexpr qint64 programHeaderSize = 56;
constexpr int programHeaderLimit = 96;
constexpr qint64 readChunk = 65536;

const QString trustFailedText =
    QStringLiteral(u"更新包的格式、数字签名或发布者身份校验失败，已拒绝安装。");
const QString identityFailedText =
    QStringLiteral(u"更新包的产品、版本或安装身份与更新清单不一致，已拒绝安装。");
const QString lockFailedText = QStringLiteral(u"无法锁定已校验的安装包，未启动安装。");

// Closes the descriptor on every return path. Copying is deleted because two owners would close
// the same number twice.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// A regular file only: a FIFO or a device would block or never end. flags adds to O_RDONLY.
bool openRegular(const QString& path, int flags, Descriptor& descriptor, struct stat* status) {
    // O_NONBLOCK keeps the open itself from waiting on a FIFO without a writer; it is cleared
    // again once the file is known to be regular.
    descriptor.fd = ::open(QFile::encodeName(path).constData(),
                           O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags);
    if (descriptor.fd < 0)
        return false;
    // The type is taken from the open descriptor, not the path, so it describes the very file that
    // is read later.
    if (::fstat(descriptor.fd, status) != 0 || !S_ISREG(status->st_mode))
        return false;
    const int current = ::fcntl(descriptor.fd, F_GETFL);
    return current >= 0 && ::fcntl(descriptor.fd, F_SETFL, current & ~O_NONBLOCK) == 0;
}

// Reads exactly length bytes or fails: short reads continue, EINTR retries, and reaching the end
// of the file early counts as failure. pread leaves the descriptor's own position alone.
bool readAt(int fd, qint64 offset, char* buffer, qint64 length) {
    while (length > 0) {
        const ssize_t got = ::pread(fd, buffer, size_t(length), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer += got;
        offset += got;
        length -= got;
    }
    return true;
}

// Builds the value from the highest byte down, independent of host byte order: bytes 34 12 with
// width 2 give 0x1234. A width above 8 would shift the upper bytes out.
quint64 little(const unsigned char* bytes, int width) {
    quint64 value = 0;
    for (int index = width - 1; index >= 0; --index)
        value = (value << 8) | bytes[index];
    return value;
}

bool ed25519Valid(const QByteArray& publicKey, const QByteArray& signature,
                  const QByteArray& message) {
    // OpenSSL gets a bare pointer and the length 32 below, so a shorter key has to be refused
    // here.
    if (publicKey.size() != 32 || signature.size() != platform::installerSignatureSize)
        return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()),
        32);
    if (!key)
        return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 hashes internally; OpenSSL accepts it only
    // through the one-shot EVP_DigestVerify.
    const bool valid =
        context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.constData()),
                         size_t(signature.size()),
                         reinterpret_cast<const unsigned char*>(message.constData()),
                         size_t(message.size())) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return valid;
}

// The signed block at the end of the file, its signature checked against the key it names.
bool signedBlock(int fd, qint64 fileSize, platform::InstallerSignedValues* values) {
    // The extra byte stands for the shortest possible signed lines, and the check keeps the
    // subtractions below from going negative.
    if (fileSize < elfHeaderSize + platform::installerSignatureTrailer + 1)
        return false;
    unsigned char tail[16];
    if (!readAt(fd, fileSize - 16, reinterpret_cast<char*>(tail), 16) ||
        std::memcmp(tail + 8, platform::installerSignatureMagic, 8) != 0)
        return false;
    // This length comes from the file and is not yet verified. It is compared unsigned with the
    // limit first, so a huge value cannot turn negative in the cast that follows.
    const quint64 linesSize = little(tail, 8);
    if (linesSize == 0 || linesSize > quint64(platform::installerSignedLinesLimit) ||
        qint64(linesSize) > fileSize - platform::installerSignatureTrailer - elfHeaderSize)
        return false;
    const qint64 contentSize = fileSize - platform::installerSignatureTrailer - qint64(linesSize);
    QByteArray lines(qsizetype(linesSize), Qt::Uninitialized);
    QByteArray signature(platform::installerSignatureSize, Qt::Uninitialized);
    if (!readAt(fd, contentSize, lines.data(), lines.size()) ||
        !readAt(fd, contentSize + lines.size(), signature.data(), signature.size()))
        return false;
    // The signature covers only the lines, not the content. The signed content size must equal the
    // one computed from the trailer, which fixes where the content ends; the content's bytes are
    // tied in later through the signed digest.
    platform::InstallerSignedValues parsed;
    if (!platform::parseInstallerSignedLines(lines, &parsed) || parsed.contentSize != contentSize ||
        !ed25519Valid(parsed.publicKey, signature, lines))
        return false;
    *values = parsed;
    return true;
}

// An ELF64 little-endian x86-64 executable whose program headers and segments lie inside the
// content, so the signed block after them ends the file.
bool elfLayout(int fd, qint64 contentSize) {
    unsigned char header[elfHeaderSize];
    if (contentSize < elfHeaderSize || !readAt(fd, 0, reinterpret_cast<char*>(header), elfHeaderSize))
        return false;
    if (std::memcmp(header, "\x7f" "ELF", 4) != 0 || header[4] != 2 /* 64-bit */ ||
        header[5] != 1 /* little-endian */ || header[6] != 1)
        return false;
    // Type 2 is a fixed-address executable, type 3 a shared object, which is also how
    // position-independent executables are marked.
    const quint64 type = little(header + 16, 2);
    if ((type != 2 && type != 3) || little(header + 18, 2) != 62 /* x86-64 */ ||
        little(header + 20, 4) != 1 || little(header + 52, 2) != elfHeaderSize ||
        little(header + 54, 2) != programHeaderSize)
        return false;
    const quint64 count = little(header + 56, 2);
    const quint64 tableOffset = little(header + 32, 8);
    // The offset is bounded before it is subtracted, so the unsigned difference cannot wrap. With
    // at most 96 entries of 56 bytes the table stays within 5376 bytes.
    if (count < 1 || count > programHeaderLimit || tableOffset < quint64(elfHeaderSize) ||
        tableOffset > quint64(contentSize) ||
        count * programHeaderSize > quint64(contentSize) - tableOffset)
        return false;
    QByteArray table(qsizetype(count * programHeaderSize), Qt::Uninitialized);
    if (!readAt(fd, qint64(tableOffset), table.data(), table.size()))
        return false;
    bool loads = false;
    for (quint64 index = 0; index < count; ++index) {
        const auto* entry =
            reinterpret_cast<const unsigned char*>(table.constData()) + index * programHeaderSize;
        const quint64 offset = little(entry + 8, 8);
        const quint64 fileBytes = little(entry + 32, 8);
        // Comparing with the remaining space avoids offset + fileBytes, which could wrap around
        // and pass.
        if (offset > quint64(contentSize) || fileBytes > quint64(contentSize) - offset)
            return false;
        loads = loads || little(entry, 4) == 1 /* PT_LOAD */;
    }
    return loads;
}

// Hashes in pieces of 64 KiB, so memory use does not grow with the installer: 150000 bytes are
// read as 65536, 65536 and 18928. The result is lower-case hex, or empty when a read fails.
QByteArray contentDigest(int fd, qint64 contentSize) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(readChunk, Qt::Uninitialized);
    qint64 offset = 0;
    while (offset < contentSize) {
        const qint64 length = std::min(readChunk, contentSize - offset);
        if (!readAt(fd, offset, buffer.data(), length))
            return QByteArray();
        hash.addData(QByteArrayView(buffer.constData(), length));
        offset += length;
    }
    return hash.result().toHex();
}

bool refuse(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

// Keeps the open file together with its status at locking time, the reference for
// installerLockIntact. The descriptor closes when the last shared_ptr copy goes.
struct InstallerLock {
    int fd = -1;
    struct stat status {};
    ~InstallerLock() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The change time matters because a program can set the modification time back but not this one.
// It also moves on a mere permission change, which therefore counts as a different file.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace

// Mode 1 accepts the signing keys built into the program, mode 2 only the key whose SHA-256 is
// publisher. The content hash comes last because it reads the whole content.
bool verifyWindowsPackageTrust(const QString& path, int mode, const QByteArray& publisher,
                               QString* error) {
    // Mode 0 refuses before the file is touched.
    if (mode != 1 && mode != 2)
        return refuse(error, trustFailedText);
    Descriptor file;
    struct stat status {};
    if (!openRegular(path, 0, file, &status))
        return refuse(error, trustFailedText);
    platform::InstallerSignedValues values;
    if (!signedBlock(file.fd, status.st_size, &values) || !elfLayout(file.fd, values.contentSize))
        return refuse(error, trustFailedText);
    if (mode == 1) {
        if (!platform::compiledUpdateBuild().signingKeys.contains(values.publicKey.toHex()))
            return refuse(error, trustFailedText);
    } else {
        const QByteArray keyDigest =
            QCryptographicHash::hash(values.publicKey, QCryptographicHash::Sha256).toHex();
        // The pin is 64 hex digits in either case; toHex gives lower case, hence the conversion.
        if (publisher.size() != 64 || keyDigest != publisher.toLower())
            return refuse(error, trustFailedText);
    }
    if (contentDigest(file.fd, values.contentSize) != values.contentSha256)
        return refuse(error, trustFailedText);
    return true;
}

bool verifyWindowsPublisher(const QString& path, const QByteArray& publisher, QString* error) {
    return verifyWindowsPackageTrust(path, 2, publisher, error);
}

// The signature is checked here only against the key the file itself names. Whether that key is
// accepted and the content matches is decided by verifyWindowsPackageTrust.
bool verifyWindowsInstallerIdentity(const QString& path, const QString& version, int build,
                                    const QString& installationId, QString* error) {
    if (version.isEmpty() || build <= 0 || installationId.isEmpty())
        return refuse(error, identityFailedText);
    Descriptor file;
    struct stat status {};
    platform::InstallerSignedValues values;
    if (!openRegular(path, 0, file, &status) || !signedBlock(file.fd, status.st_size, &values))
        return refuse(error, identityFailedText);
    // For build 42 the signed file version must read "build.42", and the description must be the
    // installation id followed by ";x64".
    if (values.productName != QLatin1String("Sorvani") || values.productVersion != version ||
        values.fileVersion != QStringLiteral("build.") + QString::number(build) ||
        values.fileDescription != installationId + QStringLiteral(";x64"))
        return refuse(error, identityFailedText);
    return true;
}

std::shared_ptr<void> lockWindowsInstallerFile(const QString& path, QString* error) {
    auto lock = std::make_shared<InstallerLock>();
    Descriptor file;
    if (!openRegular(path, O_NOFOLLOW, file, &lock->status)) {
        refuse(error, lockFailedText);
        return nullptr;
    }
    // Ownership moves to the lock; without the reset to -1 the local Descriptor would close the
    // file on return.
    lock->fd = file.fd;
    file.fd = -1;
    return lock;
}

// The path, such as /proc/self/fd/7, works only while the lock is held and only in this process,
// since "self" is whoever opens it. It is a link, so it cannot be opened with O_NOFOLLOW.
QString lockedInstallerPath(const std::shared_ptr<void>& lock) {
    const auto* held = static_cast<const InstallerLock*>(lock.get());
    if (!held || held->fd < 0)
        return QString();
    return QStringLiteral("/proc/self/fd/%1").arg(held->fd);
}

bool installerLockIntact(const std::shared_ptr<void>& lock, const QString& path) {
    const auto* held = static_cast<const InstallerLock*>(lock.get());
    if (!held || held->fd < 0)
        return false;
    struct stat now {};
    struct stat named {};
    // The first comparison notices changes to the held file, the second a path that now names
    // another one. lstat does not follow a symbolic link put in its place, so that fails the
    // regular-file test.
    return ::fstat(held->fd, &now) == 0 && sameFile(now, held->status) &&
           ::lstat(QFile::encodeName(path).constData(), &named) == 0 && S_ISREG(named.st_mode) &&
           sameFile(named, held->status);
}

} // namespace sorvani::application
