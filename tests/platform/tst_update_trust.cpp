/*
 * Writes small signed installers, spoils them in one way at a time and checks that the trust,
 * identity and locking functions refuse them. fixture picks the change by name: edits to the
 * content are made before signing and edits to the signed file after it, so a malformed program
 * with a good signature is covered as well as a broken signature. The key pairs are made once per
 * process and shared. ScopedUpdateBuild decides which keys the checks accept while a test runs,
 * and the files live in temporary folders.
 */
#include "platform/installer_signature.h"
#include "platform/windows_update_trust.h"
#include "testkit/fake_update_build.h"
#include "testkit/signed_installer.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace sorvani;
using namespace sorvani::testing;

namespace {

// The texts are compared word for word, so a new wording in the platform code has to be repeated
// here.
const QString trustFailed =
    QStringLiteral(u"更新包的格式、数字签名或发布者身份校验失败，已拒绝安装。");
const QString identityFailed =
    QStringLiteral(u"更新包的产品、版本或安装身份与更新清单不一致，已拒绝安装。");

// Starts at the highest byte: for the bytes 40 00, value is first 0 and then (0 << 8) | 0x40 = 64.
// The cast to quint8 keeps a byte of 0x80 or more from being sign-extended over the upper bits.
quint64 readLittle(const QByteArray& bytes, qsizetype offset, int width) {
    quint64 value = 0;
    for (int index = width - 1; index >= 0; --index)
        value = (value << 8) | quint8(bytes[offset + index]);
    return value;
}

// 97 with width 2 becomes the bytes 61 00. Bits beyond the width are dropped, and the bytes have
// to exist already, as the array is not grown.
void writeLittle(QByteArray& bytes, qsizetype offset, int width, quint64 value) {
    for (int index = 0; index < width; ++index)
        bytes[offset + index] = char((value >> (8 * index)) & 0xff);
}

struct Keys {
    tools::SigningKey official = newSigningKey();
    tools::SigningKey foreign = newSigningKey();
};

// Made on first use and then kept, so the pins computed in trust_data belong to the same keys that
// fixture signs with later.
Keys& keys() {
    static Keys made;
    return made;
}

// A publisher is the SHA-256 of the raw public key as 64 lower-case hex digits.
QByteArray publisherOf(const tools::SigningKey& key) {
    return QCryptographicHash::hash(key.publicKey, QCryptographicHash::Sha256).toHex();
}

// The test class has a slot of the same name, which hides this one; the slots reach it as
// ::identity.
const tools::InstallerIdentity identity =
    installerIdentity(QStringLiteral("1.3.0"), 68, QStringLiteral("Sorvani.Windows.release"));

// The signed fixture of a case: a variant of the content signed, or a signed file changed after.
QByteArray fixture(const QString& variant) {
    QByteArray content = fakeInstallerContent();
    const tools::SigningKey& official = keys().official;
    // Bytes 32 to 39 of a 64-bit ELF header hold the file offset of the program header table.
    const qsizetype table = qsizetype(readLittle(content, 32, 8));
    if (variant == QLatin1String("unsigned"))
        return content;
    // The content stays intact and the signature is valid; the signer is the one difference from
    // the official file.
    if (variant == QLatin1String("foreign"))
        return signedInstaller(content, identity, keys().foreign);
    // This and the next three variants change the content before it is signed. The signature
    // therefore matches, and the refusal has to come from reading the ELF header. Bytes 56 and 57
    // hold the number of program headers.
    if (variant == QLatin1String("0 program headers"))
        writeLittle(content, 56, 2, 0);
    if (variant == QLatin1String("97 program headers"))
        writeLittle(content, 56, 2, 97);
    // Offset 32 in a program header is the segment's size in the file. Set to the size of the
    // whole content, it makes a segment that starts above offset 0 end past the content.
    if (variant == QLatin1String("segment past the content"))
        writeLittle(content, table + 32, 8, quint64(content.size()));
    // Bytes 18 and 19 name the machine; 183 is AArch64.
    if (variant == QLatin1String("not x86-64"))
        writeLittle(content, 18, 2, 183);
    QByteArray file = signedInstaller(content, identity, official);
    // The signed file is the content, the signed lines and a trailer of fixed size. The trailer
    // starts with the signature and ends with the 8-byte length of the lines and the 8-byte magic,
    // so the length sits 16 bytes before the end.
    const qsizetype linesSize = qsizetype(readLittle(file, file.size() - 16, 8));
    const qsizetype linesStart = file.size() - platform::installerSignatureTrailer - linesSize;
    // XOR with 1 changes the byte whatever its value is. The middle of the content lies well away
    // from the header, so the form stays valid and the signature alone can tell.
    if (variant == QLatin1String("content byte flipped"))
        file[content.size() / 2] = char(file[content.size() / 2] ^ 0x01);
    if (variant == QLatin1String("lines byte flipped"))
        file[linesStart + 14] = char(file[linesStart + 14] ^ 0x01);
    if (variant == QLatin1String("signature byte flipped"))
        file[linesStart + linesSize + 5] = char(file[linesStart + linesSize + 5] ^ 0x01);
    if (variant == QLatin1String("length 0"))
        writeLittle(file, file.size() - 16, 8, 0);
    // The lines are located by counting back from the end, so a length one too small makes them
    // start one byte late and the text read is not the text signed.
    if (variant == QLatin1String("length one short"))
        writeLittle(file, file.size() - 16, 8, quint64(linesSize - 1));
    // Counting back by this length gives a start of size - trailer - size, which is negative.
    if (variant == QLatin1String("length beyond the file"))
        writeLittle(file, file.size() - 16, 8, quint64(file.size()));
    // The positions are counted from the end, so one extra byte shifts the magic, the length and
    // the signature together.
    if (variant == QLatin1String("byte after the magic"))
        file.append('\0');
    if (variant == QLatin1String("magic changed"))
        file[file.size() - 1] = '2';
    // A name that matches no variant, such as "official", gets the unchanged signed file. A
    // misspelt variant thus shows up as a file that is trusted against expectation.
    return file;
}

} // namespace

class UpdateTrustTest : public QObject {
    Q_OBJECT

private slots:
    // Mode 1 accepts the keys of the build and takes no publisher; mode 2 accepts the one
    // publisher that is passed in. The rows for 0 and 3 use a properly signed file, so the mode is
    // the reason for their refusal.
    void trust_data() {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("publisher");
        QTest::addColumn<bool>("trusted");
        const QByteArray pin = publisherOf(keys().foreign);
        const QByteArray officialPin = publisherOf(keys().official);
        QTest::newRow("official key") << "official" << 1 << QByteArray() << true;
        QTest::newRow("foreign key") << "foreign" << 1 << QByteArray() << false;
        QTest::newRow("pinned key") << "foreign" << 2 << pin << true;
        QTest::newRow("pinned key, upper case") << "foreign" << 2 << pin.toUpper() << true;
        QTest::newRow("other pinned key") << "official" << 2 << pin << false;
        // These are the first 63 of the 64 digits of the right publisher: a matching prefix is not
        // enough.
        QTest::newRow("pin of 63 digits") << "official" << 2 << officialPin.left(63) << false;
        QTest::newRow("mode 0") << "official" << 0 << QByteArray() << false;
        QTest::newRow("mode 3") << "official" << 3 << QByteArray() << false;
        QTest::newRow("unsigned, mode 1") << "unsigned" << 1 << QByteArray() << false;
        QTest::newRow("unsigned, mode 2") << "unsigned" << 2 << officialPin << false;
        // These rows use the official key and mode 1, which the first row shows to be trusted, so
        // the damage is what gets them refused.
        for (const char* variant :
             {"content byte flipped", "lines byte flipped", "signature byte flipped", "length 0",
              "length one short", "length beyond the file", "byte after the magic",
              "magic changed", "0 program headers", "97 program headers",
              "segment past the content", "not x86-64"})
            QTest::newRow(variant) << variant << 1 << QByteArray() << false;
    }
    void trust() {
        QFETCH(QString, variant);
        QFETCH(int, mode);
        QFETCH(QByteArray, publisher);
        QFETCH(bool, trusted);
        platform::UpdateBuild build = releaseUpdateBuild();
        // The official key is the one key in the list. The foreign key can therefore pass through
        // a pin in mode 2, but not in mode 1.
        build.signingKeys = {keys().official.publicKey.toHex()};
        ScopedUpdateBuild scoped(build);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("setup.exe"));
        QVERIFY(writeBytes(path, fixture(variant)));
        // Success must leave the caller's text alone and not clear it.
        QString error = QStringLiteral("untouched");
        QCOMPARE(application::verifyWindowsPackageTrust(path, mode, publisher, &error), trusted);
        QCOMPARE(error, trusted ? QStringLiteral("untouched") : trustFailed);
        // The shorter publisher check has to agree with mode 2 for the same file and pin.
        if (mode == 2)
            QCOMPARE(application::verifyWindowsPublisher(path, publisher), trusted);
    }

    void noKeysTrustNothing() {
        // The build is used without the key that trust adds, so even a sound signature finds
        // nothing to match.
        ScopedUpdateBuild scoped(releaseUpdateBuild());
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("setup.exe"));
        QVERIFY(writeBytes(path, fixture(QStringLiteral("official"))));
        QVERIFY(!application::verifyWindowsPackageTrust(path, 1, QByteArray()));
    }

    void fifoReturnsAtOnce_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("mode 0") << 0;
        QTest::newRow("mode 1") << 1;
    }
    void fifoReturnsAtOnce() {
        QFETCH(int, mode);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("fifo.exe"));
        // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
        // functions have to notice the file type or open without blocking; otherwise the test
        // would hang.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!application::verifyWindowsPackageTrust(path, mode, QByteArray()));
        QVERIFY(!application::verifyWindowsInstallerIdentity(path, "1.3.0", 68, "x"));
        QVERIFY(!application::lockWindowsInstallerFile(path));
        // One limit for the three calls above together.
        QVERIFY(clock.elapsed() < 1000);
    }

    // productName goes into the signed file, while version, build and installationId are what the
    // caller asks for. The file itself carries 1.3.0, build 68 and Sorvani.Windows.release in each
    // row.
    void identity_data() {
        QTest::addColumn<QString>("productName");
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("build");
        QTest::addColumn<QString>("installationId");
        QTest::addColumn<bool>("matches");
        QTest::newRow("all equal") << "Sorvani" << "1.3.0" << 68 << "Sorvani.Windows.release" << true;
        // The product name is compared with regard to case.
        QTest::newRow("product case") << "sorvani" << "1.3.0" << 68 << "Sorvani.Windows.release" << false;
        QTest::newRow("other version") << "Sorvani" << "1.3.1" << 68 << "Sorvani.Windows.release" << false;
        QTest::newRow("other build") << "Sorvani" << "1.3.0" << 69 << "Sorvani.Windows.release" << false;
        QTest::newRow("other installation") << "Sorvani" << "1.3.0" << 68 << "Sorvani.Windows.test" << false;
        QTest::newRow("empty version") << "Sorvani" << "" << 68 << "Sorvani.Windows.release" << false;
        QTest::newRow("build 0") << "Sorvani" << "1.3.0" << 0 << "Sorvani.Windows.release" << false;
    }
    void identity() {
        QFETCH(QString, productName);
        QFETCH(QString, version);
        QFETCH(int, build);
        QFETCH(QString, installationId);
        QFETCH(bool, matches);
        // A copy, because the shared identity is const and used by the other tests.
        tools::InstallerIdentity signedIdentity = ::identity;
        signedIdentity.productName = productName;
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("setup.exe"));
        QVERIFY(writeBytes(path, signedInstaller(fakeInstallerContent(), signedIdentity,
                                                 keys().official)));
        QString error;
        // The caller's expectations are fixed; the signed product name varies.
        QCOMPARE(application::verifyWindowsInstallerIdentity(path, version, build,
                                                             installationId, &error),
                 matches && productName == QLatin1String("Sorvani"));
        if (!matches)
            QCOMPARE(error, identityFailed);
    }

    void identityDescriptionNeedsTheArchitecture() {
        tools::InstallerIdentity signedIdentity = ::identity;
        // Version, build and installation id match what the caller passes; the bare id as
        // description is what has to make the check fail.
        signedIdentity.fileDescription = QStringLiteral("Sorvani.Windows.release");
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("setup.exe"));
        QVERIFY(writeBytes(path, signedInstaller(fakeInstallerContent(), signedIdentity,
                                                 keys().official)));
        QVERIFY(!application::verifyWindowsInstallerIdentity(path, "1.3.0", 68,
                                                            "Sorvani.Windows.release"));
    }

    void lockSeesEveryChange() {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("kept.exe"));
        QVERIFY(writeBytes(path, "installer"));
        // The pointer is the lock's handle and has to be kept for as long as the file is to be
        // watched.
        const std::shared_ptr<void> lock = application::lockWindowsInstallerFile(path);
        QVERIFY(lock);
        QVERIFY(application::installerLockIntact(lock, path));
        // A second lock on the same file is fine: both only read.
        QVERIFY(application::lockWindowsInstallerFile(path));
        // The locked file is read through the path that the lock gives, not through the name in
        // the folder.
        QFile reader(application::lockedInstallerPath(lock));
        QVERIFY(reader.open(QIODevice::ReadOnly));
        QCOMPARE(reader.readAll(), QByteArray("installer"));

        // The new text is 9 bytes long like "installer", so the file size does not give the change
        // away.
        QVERIFY(writeBytes(path, "altered!!"));
        QVERIFY(!application::installerLockIntact(lock, path));

        const QString other = folder.filePath(QStringLiteral("other.exe"));
        QVERIFY(writeBytes(other, "installer"));
        const std::shared_ptr<void> second = application::lockWindowsInstallerFile(other);
        // Now the name leads to a different file than the one locked. A lock is tied to the file
        // and not to its name, so it no longer counts as intact.
        QVERIFY(QFile::remove(other) && QFile::copy(path, other));
        QVERIFY(!application::installerLockIntact(second, other));

        const QString link = folder.filePath(QStringLiteral("link.exe"));
        QVERIFY(QFile::link(path, link));
        QString error;
        // The target can be locked under its own name, as shown above; reached through a symbolic
        // link it is refused.
        QVERIFY(!application::lockWindowsInstallerFile(link, &error));
        QCOMPARE(error, QStringLiteral(u"无法锁定已校验的安装包，未启动安装。"));
        QVERIFY(!application::installerLockIntact(nullptr, path));
    }
};

QTEST_GUILESS_MAIN(UpdateTrustTest)
#include "tst_update_trust.moc"
