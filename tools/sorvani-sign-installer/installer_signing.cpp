/*
 * Makes, stores and loads Ed25519 keys and uses them to append a signed block to an installer.
 * signInstaller reads the whole program into memory, signedBlock describes it in text lines with
 * its size and SHA-256, and signLines signs exactly those bytes. The output is the untouched
 * content, then the lines, the signature, the length of the lines and a closing magic. Functions
 * that return bool put a readable message in the error string when the caller passes one, and a
 * key is filled in only on success.
 */
#include "installer_signing.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>

#include <openssl/evp.h>

namespace sorvani::tools {

namespace {

// Returns false in every case, so that a caller can report and leave in one statement.
bool fail(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

// The caller owns the result and must free it with EVP_PKEY_free. It is null when OpenSSL rejects
// the seed, for instance because its length is not 32 bytes.
EVP_PKEY* privateKey(const QByteArray& seed) {
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(seed.constData()),
                                        size_t(seed.size()));
}

// Shifting by value makes the byte order independent of the machine: 300, which is 0x012C, becomes
// 2C 01 and six zero bytes.
QByteArray littleEndian(quint64 value) {
    QByteArray bytes(8, '\0');
    for (int index = 0; index < 8; ++index)
        bytes[index] = char((value >> (8 * index)) & 0xff);
    return bytes;
}

} // namespace

bool generateSigningKey(SigningKey* key, QString* error) {
    EVP_PKEY* generated = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    const bool made = context && EVP_PKEY_keygen_init(context) == 1 &&
                      EVP_PKEY_keygen(context, &generated) == 1;
    EVP_PKEY_CTX_free(context);
    if (!made)
        return fail(error, QStringLiteral("cannot generate an Ed25519 key"));
    QByteArray seed(32, '\0');
    QByteArray publicKey(32, '\0');
    // OpenSSL reads these as the room in the buffers and overwrites them with the number of bytes
    // written, which is why they are checked again afterwards.
    size_t seedSize = 32;
    size_t publicSize = 32;
    const bool read =
        EVP_PKEY_get_raw_private_key(generated, reinterpret_cast<unsigned char*>(seed.data()),
                                     &seedSize) == 1 &&
        EVP_PKEY_get_raw_public_key(generated, reinterpret_cast<unsigned char*>(publicKey.data()),
                                    &publicSize) == 1;
    EVP_PKEY_free(generated);
    if (!read || seedSize != 32 || publicSize != 32)
        return fail(error, QStringLiteral("cannot read the generated key"));
    key->privateKey = seed;
    key->publicKey = publicKey;
    return true;
}

bool readSigningKey(const QString& path, SigningKey* key, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("%1: %2").arg(path, file.errorString()));
    const QByteArray hex = file.readLine().trimmed();
    const QByteArray seed = QByteArray::fromHex(hex);
    // fromHex() skips characters that are not hexadecimal, so the lengths alone prove little: 63
    // digits and one stray letter still decode to 32 bytes. Encoding the seed again and comparing
    // finds that case. Upper-case digits are accepted.
    if (hex.size() != 64 || seed.size() != 32 || seed.toHex() != hex.toLower())
        return fail(error, QStringLiteral("%1: not 64 hexadecimal digits").arg(path));
    // The file holds only the seed, so the public half is derived from it each time.
    EVP_PKEY* pair = privateKey(seed);
    QByteArray publicKey(32, '\0');
    size_t publicSize = 32;
    const bool read =
        pair && EVP_PKEY_get_raw_public_key(pair, reinterpret_cast<unsigned char*>(publicKey.data()),
                                            &publicSize) == 1;
    EVP_PKEY_free(pair);
    if (!read)
        return fail(error, QStringLiteral("%1: not an Ed25519 key").arg(path));
    key->privateKey = seed;
    key->publicKey = publicKey;
    return true;
}

bool writeSigningKey(const QString& path, const SigningKey& key, QString* error) {
    QSaveFile file(path);
    // The 65 bytes are 64 digits and the newline. QSaveFile writes to a temporary file, and access
    // is narrowed to the owner before commit() gives it its final name. If any step fails, a file
    // already at the path stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(key.privateKey.toHex() + '\n') != 65 ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || !file.commit())
        return fail(error, QStringLiteral("%1: %2").arg(path, file.errorString()));
    return true;
}

QByteArray signLines(const QByteArray& lines, const SigningKey& key) {
    EVP_PKEY* pair = privateKey(key.privateKey);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    QByteArray signature(platform::installerSignatureSize, '\0');
    size_t signatureSize = size_t(signature.size());
    // Ed25519 hashes internally, so the digest argument has to be null and the message must be
    // passed in one call, not in pieces.
    const bool signedOk =
        pair && context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, pair) == 1 &&
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &signatureSize,
                       reinterpret_cast<const unsigned char*>(lines.constData()),
                       size_t(lines.size())) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pair);
    // An empty array is the sign of failure; there is no error text here.
    return signedOk ? signature : QByteArray();
}

QByteArray signedBlock(const QByteArray& content, const InstallerIdentity& identity,
                       const SigningKey& key) {
    platform::InstallerSignedValues values;
    values.productName = identity.productName;
    values.productVersion = identity.productVersion;
    values.fileVersion = identity.fileVersion;
    values.fileDescription = identity.fileDescription;
    values.contentSize = content.size();
    values.contentSha256 = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
    values.publicKey = key.publicKey;
    const QByteArray lines = platform::composeInstallerSignedLines(values);
    // The length and the magic have a fixed size and stand last, so the block can be found from
    // the end of the file. The length counts the lines only, without the signature.
    return lines + signLines(lines, key) + littleEndian(quint64(lines.size())) +
           QByteArray(platform::installerSignatureMagic, 8);
}

bool signInstaller(const QString& contentPath, const InstallerIdentity& identity,
                   const SigningKey& key, const QString& outputPath, QString* error) {
    QFile input(contentPath);
    if (!input.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("%1: %2").arg(contentPath, input.errorString()));
    const QByteArray content = input.readAll();
    // readAll() returns what it got even after a read error, so a short result shows only in the
    // size.
    if (content.size() != input.size())
        return fail(error, QStringLiteral("%1: cannot read it whole").arg(contentPath));
    const QByteArray block = signedBlock(content, identity, key);
    QSaveFile output(outputPath);
    // Nothing appears under the output name until commit(), so a failed write leaves no
    // half-written installer there. The owner's execute bit is needed because the result is a
    // program to be run.
    if (!output.open(QIODevice::WriteOnly) || output.write(content) != content.size() ||
        output.write(block) != block.size() ||
        !output.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                               QFileDevice::ExeOwner) ||
        !output.flush() || !output.commit())
        return fail(error, QStringLiteral("%1: %2").arg(outputPath, output.errorString()));
    return true;
}

} // namespace sorvani::tools
