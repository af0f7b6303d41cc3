// Feeds arbitrary bytes as an installer file to the trust and identity checks; an installer
// they accept must end in a signed block by the trusted key whose digest matches its content.

#include "testkit/fake_update_build.h"
#include "platform/installer_signature.h"
#include "platform/windows_update_trust.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The key that signed the seeds (fuzz/seeds/installer/signed.exe).
const QByteArray trustedKey = "cf681dabd3f113bd19ac4a32ff2ddce1eb3c9833661c0020ece158f86ffffe18";
const QByteArray trustedPublisher =
    "83c6061c07617c29920acf2bc42e3b42e8589624b12f948673398e47da016d98";

// Aborting makes the fuzzer report and save the input that broke the rule.
void require(bool holds, const char* rule) {
    if (!holds) {
        std::fprintf(stderr, "accepted installer breaks: %s\n", rule);
        std::abort();
    }
}

// Works out the layout again from the end of the file: content, then signed lines, then the
// trailer.
void checkAccepted(const QByteArray& bytes) {
    require(bytes.endsWith(sorvani::platform::installerSignatureMagic), "magic");
    quint64 linesSize = 0;
    // The size is little-endian, so it is read from its highest byte down: 2C 01 followed by six
    // zero bytes gives (1 << 8) | 0x2C = 300.
    for (int index = 7; index >= 0; --index)
        linesSize = (linesSize << 8) | quint8(bytes[bytes.size() - 16 + index]);
    const qint64 contentSize =
        bytes.size() - sorvani::platform::installerSignatureTrailer - qint64(linesSize);
    // Must precede mid() and left(): a 1000-byte file that claims 5000 bytes of lines has a
    // negative content size and stops here.
    require(contentSize >= 64, "content size");
    sorvani::platform::InstallerSignedValues values;
    require(sorvani::platform::parseInstallerSignedLines(bytes.mid(contentSize, qsizetype(linesSize)),
                                                         &values),
            "lines");
    require(values.publicKey.toHex() == trustedKey, "key");
    require(QCryptographicHash::hash(bytes.left(contentSize), QCryptographicHash::Sha256).toHex() ==
                values.contentSha256,
            "digest");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One in-memory file serves every run, and its /proc path lets code that expects a file name
    // open it.
    static const int file = ::memfd_create("installer", MFD_CLOEXEC);
    static const QString path = QStringLiteral("/proc/self/fd/%1").arg(file);
    static const sorvani::testing::ScopedUpdateBuild build([] {
        sorvani::platform::UpdateBuild facts = sorvani::testing::releaseUpdateBuild();
        facts.signingKeys = {trustedKey};
        return facts;
    }());
    // Emptied first, or a shorter input would keep the tail of the previous one. An input that
    // cannot be written in full is skipped.
    if (file < 0 || ::ftruncate(file, 0) != 0 ||
        ::pwrite(file, data, size, 0) != ssize_t(size))
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    if (sorvani::application::verifyWindowsPackageTrust(path, 1, QByteArray()))
        checkAccepted(bytes);
    if (sorvani::application::verifyWindowsPackageTrust(path, 2, trustedPublisher.toUpper()))
        checkAccepted(bytes);
    // The result is ignored; this call only has to survive the bytes.
    sorvani::application::verifyWindowsInstallerIdentity(path, QStringLiteral("1.3.0"), 68,
                                                         QStringLiteral("Sorvani.Windows.release"));
    return 0;
}
