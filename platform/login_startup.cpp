/*
 * Changes whether the program starts at login, as a step that is prepared first and then committed
 * or rolled back. Two back ends do the work: a desktop entry file in the user's autostart folder,
 * or a startup task reached through a bound library when `Impl::store` is set. `prepare` already
 * writes the change, `commit` only confirms that it is still in place, and `rollback` puts the
 * earlier state back. An uncommitted change is held in a `changePrepared` flag, one per back end,
 * and destroying the object tries to undo it. State is read again at each step, so outside edits
 * are noticed rather than overwritten.
 */
#include "platform/login_startup.h"

#include "platform/error_text.h"
#include "platform/login_startup_seam.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QStandardPaths>
#include <QUuid>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvani::platform {

namespace {

// Where an entry lives: a folder under $XDG_CONFIG_HOME, or the same folder under every
// directory of $XDG_CONFIG_DIRS, the most important first.
struct EntryFolder {
    bool systemDirectories = false;
    QString relativePath;
};

const EntryFolder RunKey{false, QStringLiteral("autostart")};
const EntryFolder ApprovalKey{true, QStringLiteral("autostart")};
const QString ValueName = QStringLiteral("Sorvani");

constexpr quint32 fileType = 1; // the own entry's kind
constexpr quint32 linkType = 6;
constexpr qint64 maximumValueBytes = 65536;
constexpr int tooLargeCode = EFBIG;
// Counts the whole command in UTF-16 units. The quotes and the argument take 18 of them, which
// leaves 242 for the launcher path.
constexpr int maximumCommandLength = 260;

const QString managedText =
    QStringLiteral("The desktop manages this startup entry. Check Startup Applications in the "
                   "desktop's settings.");
const QString foreignText = QStringLiteral(
    "The startup entry points to a different command or installation; it was preserved.");
const QString alreadyPreparedText = QStringLiteral("A startup change is already prepared.");
const QString notPreparedText = QStringLiteral("No startup change is prepared.");
const QString movedText = QStringLiteral("Startup adapter was moved.");

QString entryError(int code) {
    return QStringLiteral("Autostart entry error %1: %2.")
        .arg(code)
        .arg(QString::fromLocal8Bit(std::strerror(code)));
}

QString configHome() {
    const QString configured = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative value is ignored, so the entry's place never depends on the current directory.
    if (!configured.isEmpty() && QDir::isAbsolutePath(configured))
        return configured;
    return QDir::homePath() + QStringLiteral("/.config");
}

QStringList configDirectories() {
    QStringList directories;
    const QStringList configured =
        qEnvironmentVariable("XDG_CONFIG_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& directory : configured) {
        if (QDir::isAbsolutePath(directory))
            directories.append(directory);
    }
    // Also reached when the variable holds nothing but relative paths. The list is therefore never
    // empty.
    if (directories.isEmpty())
        directories.append(QStringLiteral("/etc/xdg"));
    return directories;
}

// Yields one path for the user's folder, such as ~/.config/autostart/Sorvani.desktop, or one per
// system directory in order of importance. The result has at least one element, which `runPath`
// relies on.
QStringList entryPaths(const EntryFolder& folder, const QString& valueName) {
    const QStringList roots =
        folder.systemDirectories ? configDirectories() : QStringList{configHome()};
    QStringList paths;
    for (const QString& root : roots)
        paths.append(QDir(root).filePath(folder.relativePath + QLatin1Char('/') + valueName +
                                         QStringLiteral(".desktop")));
    return paths;
}

// Reads at most one byte past the limit, so a file that grows meanwhile is still refused.
bool readBounded(int descriptor, QByteArray* bytes, QString* error) {
    // The spare byte tells a full file from an oversized one: 65536 bytes are followed by a read
    // of 0 and accepted, while 65537 fill the buffer and are refused.
    bytes->resize(maximumValueBytes + 1);
    qint64 total = 0;
    while (total < bytes->size()) {
        const ssize_t count = ::read(descriptor, bytes->data() + total, bytes->size() - total);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return fail(error, entryError(errno));
        if (count == 0)
            break;
        total += count;
    }
    if (total > maximumValueBytes)
        return fail(error, entryError(tooLargeCode));
    bytes->resize(total);
    return true;
}

// One entry file. A symbolic link is read as itself, never through, unless `followLinks`.
bool readValue(const QString& path, bool followLinks, RegistryValue* value, QString* error) {
    *value = RegistryValue{};
    const QByteArray native = QFile::encodeName(path);
    struct stat status {};
    const int statResult =
        followLinks ? ::stat(native.constData(), &status) : ::lstat(native.constData(), &status);
    if (statResult != 0) {
        // A missing entry or folder is a normal answer: the call succeeds and `value` stays
        // absent.
        if (errno == ENOENT || errno == ENOTDIR)
            return true;
        return fail(error, entryError(errno));
    }
    if (S_ISLNK(status.st_mode)) {
        // `readlink` cuts a long target without reporting it, so one byte of extra room is what
        // reveals a target over the limit.
        QByteArray target(maximumValueBytes + 1, Qt::Uninitialized);
        const ssize_t length = ::readlink(native.constData(), target.data(), target.size());
        if (length < 0)
            return fail(error, entryError(errno));
        if (length > maximumValueBytes)
            return fail(error, entryError(tooLargeCode));
        target.resize(length);
        *value = RegistryValue{true, linkType, target};
        return true;
    }
    // Something that is neither a file nor a link is reported as existing with type 0, a type
    // `writeValueRaw` refuses to write.
    if (!S_ISREG(status.st_mode)) {
        *value = RegistryValue{true, 0, {}};
        return true;
    }
    if (status.st_size > maximumValueBytes)
        return fail(error, entryError(tooLargeCode));
    // The flags guard against a swap after the status call: O_NOFOLLOW refuses a link put in the
    // file's place, and O_NONBLOCK keeps a FIFO from blocking the open.
    const int descriptor = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK |
                                                          (followLinks ? 0 : O_NOFOLLOW));
    if (descriptor < 0) {
        if (errno == ENOENT)
            return true;
        return fail(error, entryError(errno));
    }
    // The name may have been given to something else since it was looked at.
    struct stat opened {};
    const bool described = ::fstat(descriptor, &opened) == 0;
    if (!described || !S_ISREG(opened.st_mode)) {
        // Taken before `close`, which may change `errno`.
        const int code = described ? EINVAL : errno;
        ::close(descriptor);
        return fail(error, entryError(code));
    }
    QByteArray bytes;
    const bool read = readBounded(descriptor, &bytes, error);
    ::close(descriptor);
    if (!read)
        return false;
    *value = RegistryValue{true, fileType, bytes};
    return true;
}

// A write may take only part of the bytes, so the loop continues from where the last one stopped
// and repeats a call interrupted by a signal.
bool writeAll(int descriptor, const QByteArray& bytes) {
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t count =
            ::write(descriptor, bytes.constData() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        written += count;
    }
    return true;
}

// Tries the deepest folder first and climbs only when a parent is missing. With ~/.config absent,
// creating ~/.config/autostart fails with ENOENT, the recursion makes ~/.config, and the second
// `mkdir` finishes the job.
bool makeDirectories(const QString& directory, QString* error) {
    const QByteArray native = QFile::encodeName(directory);
    if (::mkdir(native.constData(), 0700) == 0 || errno == EEXIST)
        return true;
    if (errno != ENOENT)
        return fail(error, entryError(errno));
    const QString parent = QFileInfo(directory).path();
    if (parent == directory || !makeDirectories(parent, error))
        return false;
    // EEXIST counts as success here too, since another process may have created the folder in
    // between.
    if (::mkdir(native.constData(), 0700) == 0 || errno == EEXIST)
        return true;
    return fail(error, entryError(errno));
}

// Writes the entry whole through a file beside it renamed over it, so a reader never sees half
// an entry; deletes it when the value is absent.
bool writeValueRaw(const QString& path, const RegistryValue& value, QString* error) {
    const QByteArray native = QFile::encodeName(path);
    // Deleting is idempotent: an entry or folder that is already gone counts as success.
    if (!value.exists) {
        if (::unlink(native.constData()) == 0 || errno == ENOENT || errno == ENOTDIR)
            return true;
        return fail(error, entryError(errno));
    }
    if (value.type != fileType && value.type != linkType)
        return fail(error, entryError(EINVAL));
    if (!makeDirectories(QFileInfo(path).path(), error))
        return false;
    // The temporary file sits in the same folder because `rename` replaces a name atomically only
    // within one file system. `mkstemp` writes the chosen name into this buffer.
    QByteArray temporary = native + ".XXXXXX";
    const int descriptor = ::mkstemp(temporary.data());
    if (descriptor < 0)
        return fail(error, entryError(errno));
    int code = 0;
    // `mkstemp` creates the file readable by its owner only, hence the mode change. The data is
    // synced before the rename, so the final name is not given to contents still waiting to be
    // written.
    if (value.type == fileType && (::fchmod(descriptor, 0644) != 0 ||
                                   !writeAll(descriptor, value.data) || ::fsync(descriptor) != 0))
        code = errno;
    ::close(descriptor);
    // For a link, mkstemp only reserved the name; the link takes its place.
    if (code == 0 && value.type == linkType &&
        (::unlink(temporary.constData()) != 0 ||
         ::symlink(value.data.constData(), temporary.constData()) != 0))
        code = errno;
    // `rename` replaces a link at the target name itself and does not write through it.
    if (code == 0 && ::rename(temporary.constData(), native.constData()) != 0)
        code = errno;
    if (code == 0)
        return true;
    ::unlink(temporary.constData());
    return fail(error, entryError(code));
}

// The hook, when set, runs after failed writes as well as successful ones. It runs before the
// callers read the entry back, so a change it makes is seen by their verification.
bool writeValue(const QString& path, const RegistryValue& value, QString* error) {
    const bool written = writeValueRaw(path, value, error);
    if (login_startup_seam::afterEntryWritten)
        login_startup_seam::afterEntryWritten(path);
    return written;
}

// Whether an entry's [Desktop Entry] group sets Hidden=true.
bool hidesEntry(const QByteArray& data) {
    bool inMainGroup = false;
    for (const QByteArray& rawLine : data.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.startsWith('[')) {
            // Any other group header ends the main group, so a Hidden key in an action group does
            // not count.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        // Spaces around the key and value are allowed, so "Hidden = true" matches, but case
        // matters and "Hidden=True" does not.
        if (inMainGroup && equals > 0 && line.left(equals).trimmed() == "Hidden" &&
            line.mid(equals + 1).trimmed() == "true")
            return true;
    }
    return false;
}

// The launcher must be an executable file whose path Exec quoting carries as it is.
bool launcherAcceptable(const QString& launcherPath, const QString& command) {
    if (!QDir::isAbsolutePath(launcherPath) || command.size() > maximumCommandLength)
        return false;
    for (const QChar character : launcherPath) {
        // The path ends up between double quotes on the Exec line. A quote, backtick, dollar sign
        // or backslash has a special meaning there, a percent sign starts a field code, and a line
        // feed would end the line and begin another key.
        const char16_t code = character.unicode();
        if (code == u'"' || code == u'`' || code == u'$' || code == u'\\' || code == u'%' ||
            character.category() == QChar::Other_Control)
            return false;
    }
    const QFileInfo info(launcherPath);
    return info.isFile() && info.isExecutable();
}

// The Store distribution's startup task.
struct StoreStartup {
    std::function<bool(int* state, QString* error)> inspectTask;
    std::function<bool(bool enable, int expectedState, int* resultingState, QString* error)>
        setTask;
    // Once a change is prepared this is 0 or 2, because `prepare` refuses other states. Testing it
    // against 2 is therefore enough to tell which way to restore.
    int previousState = -1;
    int preparedState = 0;
    bool changePrepared = false;

    StoreStartup() = default;
    StoreStartup(const StoreStartup&) = delete;
    StoreStartup& operator=(const StoreStartup&) = delete;
    // Undoes an uncommitted change when the owner goes away. Nobody is left to receive an error
    // text, so null is passed, which the bound functions accept.
    ~StoreStartup() {
        if (!changePrepared)
            return;
        int resultingState = -1;
        if (setTask(previousState == 2, preparedState, &resultingState, nullptr) &&
            resultingState == previousState)
            changePrepared = false;
    }

    StartupStatus inspect() const;
    bool prepare(bool enable, QString* error);
    bool commit(QString* error);
    bool rollback(QString* error);
};

// Maps the task's own numbers to the status shared with the file back end. Only 0 and 2 give a
// status of 0 or 1, the two from which `prepare` may proceed; 1, 3 and 4 count as decided by the
// system, with 4 reported as enabled.
StartupStatus storeStartupStatus(int taskState) {
    StartupStatus status;
    switch (taskState) {
    case 0:
        status.state = 0;
        break;
    case 2:
        status.state = 1;
        break;
    case 1:
    case 3:
    case 4:
        status.state = 2;
        status.message = QStringLiteral(
            "The system manages this startup task. Check Startup Applications in the "
            "desktop's settings.");
        status.systemDecided = true;
        status.systemEnabled = taskState == 4;
        break;
    default:
        status.state = 4;
        status.message = QStringLiteral("Unknown startup task state.");
        break;
    }
    return status;
}

StartupStatus StoreStartup::inspect() const {
    int taskState = -1;
    QString error;
    if (!inspectTask(&taskState, &error)) {
        StartupStatus status;
        status.state = 4;
        status.message = error;
        return status;
    }
    return storeStartupStatus(taskState);
}

bool StoreStartup::prepare(bool enable, QString* error) {
    if (changePrepared)
        return fail(error, alreadyPreparedText);
    int taskState = -1;
    if (!inspectTask(&taskState, error))
        return false;
    const StartupStatus status = storeStartupStatus(taskState);
    if (status.state > 1)
        return fail(error, status.message);
    // Enabling from 0 stores 0 as the previous state and 2 as the prepared one; a rollback then
    // asks for "off", names 2 as the expected state and requires 0 as the result.
    previousState = taskState;
    preparedState = enable ? 2 : 0;
    int resultingState = -1;
    if (!setTask(enable, taskState, &resultingState, error))
        return false;
    // A call that reports success is not enough; the state it returns must be the one asked for
    // before the change counts as prepared.
    if (resultingState != preparedState)
        return fail(error,
                    QStringLiteral("The system did not apply the requested startup task state."));
    changePrepared = true;
    return true;
}

// Changes nothing in the system. On a mismatch the change stays prepared, so the caller can still
// call `rollback`.
bool StoreStartup::commit(QString* error) {
    if (!changePrepared)
        return fail(error, notPreparedText);
    int taskState = -1;
    if (!inspectTask(&taskState, error))
        return false;
    if (taskState != preparedState)
        return fail(
            error, QStringLiteral("Startup changed externally; the external state was preserved."));
    changePrepared = false;
    return true;
}

// Succeeds at once when nothing is pending, so callers may call it unconditionally. If the restore
// fails, the flag stays set and a later call or the destructor tries again.
bool StoreStartup::rollback(QString* error) {
    if (!changePrepared)
        return true;
    int resultingState = -1;
    if (!setTask(previousState == 2, preparedState, &resultingState, error))
        return false;
    if (resultingState != previousState)
        return fail(error, QStringLiteral("Startup task rollback could not be verified."));
    changePrepared = false;
    return true;
}

// The unsigned cast gives negative results as eight hex digits: -1 becomes ffffffff.
QString hexResult(std::int32_t result) {
    return QStringLiteral("%1").arg(quint32(result), 8, 16, QLatin1Char('0'));
}

// The top bit is set, so the value is negative and takes the same failure path as an error from
// the library.
constexpr std::int32_t noInterface = std::int32_t(0x80004002u);

// Never returns null. If the library cannot be loaded, lacks a function or reports another
// interface version, the store is still built and each of its calls fails with `noInterface`.
std::unique_ptr<StoreStartup> bindStore(const std::shared_ptr<QLibrary>& library) {
    using AbiFn = int (*)();
    using InspectFn = std::int32_t (*)(int* state);
    using SetFn = std::int32_t (*)(bool enable, int expectedState, int* resultingState);
    const auto abi = reinterpret_cast<AbiFn>(library->resolve("SorvaniStoreAbi"));
    const auto inspectFn = reinterpret_cast<InspectFn>(library->resolve("SorvaniStartupInspect"));
    const auto setFn = reinterpret_cast<SetFn>(library->resolve("SorvaniStartupSet"));
    // The order matters: the version function is called only after all three pointers are known to
    // be set.
    const bool usable = abi && inspectFn && setFn && abi() == 1;

    auto store = std::make_unique<StoreStartup>();
    // The captured pointer keeps the QLibrary object alive for as long as the function can be
    // called.
    store->inspectTask = [library, usable, inspectFn](int* state, QString* error) {
        const std::int32_t result = usable ? inspectFn(state) : noInterface;
        if (result < 0 && error)
            *error =
                QStringLiteral("Startup task could not be read (0x%1).").arg(hexResult(result));
        return result >= 0;
    };
    store->setTask = [library, usable, setFn](bool enable, int expectedState, int* resultingState,
                                              QString* error) {
        const std::int32_t result =
            usable ? setFn(enable, expectedState, resultingState) : noInterface;
        if (result < 0 && error)
            *error =
                QStringLiteral("Startup task changed externally or could not be updated (0x%1).")
                    .arg(hexResult(result));
        return result >= 0;
    };
    return store;
}

} // namespace

struct LoginStartup::Impl {
    QString launcherPath;
    EntryFolder runKey = RunKey;
    EntryFolder approvalKey = ApprovalKey;
    QString valueName = ValueName;
    QString unavailableReason;
    RegistryValue previousRun;
    RegistryValue desiredRun;
    RegistryValue previousApproval;
    // Covers the file back end only; a pending task change is recorded in the store's own flag.
    bool changePrepared = false;
    std::shared_ptr<QLibrary> storeLibrary;
    std::unique_ptr<StoreStartup> store;

    void initializeStore(const QString& libraryPath) {
        // A bare name would be looked up on the system's library path, not beside the program;
        // without a folder the library stays unloaded and the back end answers unusable.
        storeLibrary = std::make_shared<QLibrary>();
        if (QDir::isAbsolutePath(libraryPath))
            storeLibrary->setFileName(libraryPath);
        store = bindStore(storeLibrary);
    }

    QString command() const {
        return QStringLiteral("\"%1\" --login-startup").arg(QDir::toNativeSeparators(launcherPath));
    }

    // The entry this adapter writes and recognises as its own.
    RegistryValue ownValue() const {
        // The text is compared as a whole with the file on disk, so a change to this template or
        // to `command` makes entries written earlier count as foreign. Passing both values in one
        // `arg` call keeps a "%2" in the name from being replaced.
        const QString text = QStringLiteral("[Desktop Entry]\n"
                                            "Type=Application\n"
                                            "Name=%1\n"
                                            "Exec=%2\n")
                                 .arg(valueName, command());
        return RegistryValue{true, fileType, text.toUtf8()};
    }

    QString runPath() const { return entryPaths(runKey, valueName).constFirst(); }

    bool readRun(RegistryValue* value, QString* error) const {
        return readValue(runPath(), false, value, error);
    }

    // The first same-named entry of the system folders decides, as it shadows the others.
    bool readApproval(RegistryValue* value, QString* error) const {
        *value = RegistryValue{};
        // An entry that does not hide the program is reported as absent, so `exists` in the result
        // means "switched off by the system". Links are followed here, and a dangling one counts
        // as missing, which lets the next directory decide.
        for (const QString& path : entryPaths(approvalKey, valueName)) {
            RegistryValue entry;
            if (!readValue(path, true, &entry, error))
                return false;
            if (!entry.exists)
                continue;
            if (entry.type == fileType && hidesEntry(entry.data))
                *value = entry;
            return true;
        }
        return true;
    }

    bool readBoth(RegistryValue* run, RegistryValue* approval, QString* error) const {
        return readRun(run, error) && readApproval(approval, error);
    }

    // Puts `previousRun` back while the entry is still what this adapter wrote. Without
    // `requireApproval` the system entries are not read at all, so one that cannot be read does
    // not keep the own entry written.
    bool restorePrevious(bool requireApproval, QString* error) {
        // Used before and after the write, so both checks look at the same set of entries.
        const auto read = [&](RegistryValue* run, RegistryValue* approval, QString* readError) {
            return requireApproval ? readBoth(run, approval, readError) : readRun(run, readError);
        };
        RegistryValue run;
        RegistryValue approval;
        if (!read(&run, &approval, error))
            return false;
        // Checked before writing, so an entry someone else has changed since is left alone and the
        // change stays pending.
        if (run != desiredRun || (requireApproval && approval != previousApproval))
            return fail(error, QStringLiteral("Startup changed externally; rollback did not "
                                              "overwrite it."));
        // Nothing is written if the preparation changed nothing, for example when enabling an
        // entry that was already there.
        if (desiredRun != previousRun && !writeValue(runPath(), previousRun, error))
            return false;
        QString readError;
        // The flag is cleared only after a fresh read shows the old state. The short-circuit also
        // means the values are compared only when that read succeeded.
        if (read(&run, &approval, &readError) && run == previousRun &&
            (!requireApproval || approval == previousApproval)) {
            changePrepared = false;
            return true;
        }
        return fail(error, readError.isEmpty()
                               ? QStringLiteral("Startup rollback could not be verified.")
                               : readError);
    }
};

LoginStartup::LoginStartup(const QString& launcherPath, const QString& environment,
                           bool microsoftStore)
    : impl(std::make_unique<Impl>()) {
    impl->launcherPath = launcherPath;
    // Checked before the store choice, so outside a release environment the library is never
    // bound.
    if (environment != QLatin1String("release")) {
        impl->unavailableReason = QStringLiteral(
            "Development and test builds cannot access production startup registration.");
    } else if (microsoftStore) {
        impl->initializeStore(QCoreApplication::instance()
                                  ? QDir(QCoreApplication::applicationDirPath())
                                        .filePath(QStringLiteral("libSorvaniStore.so"))
                                  : QString());
    }
}

LoginStartup::LoginStartup(std::unique_ptr<Impl> impl)
    : impl(std::move(impl)) {}

// Leaves the source with a null `impl`, which is why the public methods test for it first.
LoginStartup::LoginStartup(LoginStartup&& other) noexcept = default;

LoginStartup& LoginStartup::operator=(LoginStartup&& other) noexcept {
    if (this == &other)
        return *this;
    // This object's own pending file change is undone before its record is replaced. A pending
    // task change needs no call here, as the old store's destructor handles it.
    if (impl && impl->changePrepared)
        rollback();
    impl = std::move(other.impl);
    return *this;
}

LoginStartup::~LoginStartup() {
    if (impl && impl->changePrepared)
        rollback();
}

// Uses its own entry name, so a development build does not touch the release entry. Under Qt's
// test mode, or in another environment, the object is made but reports itself unavailable.
LoginStartup LoginStartup::forDevelopmentApplication(const QString& environment) {
    auto impl = std::make_unique<Impl>();
    impl->launcherPath = QCoreApplication::applicationFilePath();
    impl->valueName = QStringLiteral("SorvaniDev");
    if (environment != QLatin1String("development") || QStandardPaths::isTestModeEnabled())
        impl->unavailableReason = QStringLiteral(
            "Only an interactive development build can change its own startup entry.");
    return LoginStartup(std::move(impl));
}

// Places both the entry and its approval counterpart under a per-UUID folder in the user's
// configuration, so a test needs no system directory and does not meet the real entry.
LoginStartup LoginStartup::forIsolatedTest(const QString& uuid, const QString& launcherPath) {
    auto impl = std::make_unique<Impl>();
    impl->launcherPath = launcherPath;
    const QUuid parsed(uuid);
    const QString canonical = parsed.toString(QUuid::WithoutBraces);
    // QUuid also parses other spellings, such as one in braces. Comparing with the canonical form
    // refuses them before the text becomes part of a folder name.
    if (parsed.isNull() || canonical.compare(uuid, Qt::CaseInsensitive) != 0) {
        impl->unavailableReason =
            QStringLiteral("An isolated startup test requires a canonical non-null UUID.");
    } else {
        const QString folder = QStringLiteral("sorvani-integration-tests/") + canonical.toLower();
        impl->runKey = EntryFolder{false, folder + QStringLiteral("/autostart")};
        impl->approvalKey = EntryFolder{false, folder + QStringLiteral("/approved")};
    }
    return LoginStartup(std::move(impl));
}

// Skips the environment check and sets no launcher path, which the task back end does not use.
LoginStartup LoginStartup::forStoreLibrary(const QString& libraryPath) {
    auto impl = std::make_unique<Impl>();
    impl->initializeStore(libraryPath);
    return LoginStartup(std::move(impl));
}

// Reports 5 when the object cannot be used, 4 when reading failed, 2 when a system entry switches
// the program off, 1 for this adapter's exact entry and 3 for a different one under the same name.
// The system's decision is tested before the user's entry, so it wins when both exist.
StartupStatus LoginStartup::inspect() const {
    StartupStatus status;
    if (!impl) {
        status.state = 5;
        status.message = movedText;
        return status;
    }
    if (!impl->unavailableReason.isEmpty()) {
        status.state = 5;
        status.message = impl->unavailableReason;
        return status;
    }
    if (impl->store)
        return impl->store->inspect();
    RegistryValue run;
    RegistryValue approval;
    QString error;
    if (!impl->readBoth(&run, &approval, &error)) {
        status.state = 4;
        status.message = error;
    } else if (approval.exists) {
        status.state = 2;
        status.message = managedText;
    } else if (run.exists) {
        status.state = run == impl->ownValue() ? 1 : 3;
        if (status.state == 3)
            status.message = foreignText;
    }
    return status;
}

// Reads, checks, reads again, writes and verifies. Enabling and disabling share the path and
// differ only in the desired value and the launcher check, so a missing launcher does not stop the
// entry from being removed.
bool LoginStartup::prepare(bool enable, QString* error) {
    clearError(error);
    // `inspect` supplies the matching text for both cases, including a moved-from object.
    if (!impl || !impl->unavailableReason.isEmpty())
        return fail(error, inspect().message);
    if (impl->store)
        return impl->store->prepare(enable, error);
    Impl& d = *impl;
    if (d.changePrepared)
        return fail(error, alreadyPreparedText);

    RegistryValue run;
    RegistryValue approval;
    if (!d.readBoth(&run, &approval, error))
        return false;
    const RegistryValue own = d.ownValue();
    if (approval.exists)
        return fail(error, managedText);
    // Applies to disabling as well: an entry this adapter would not have written is not deleted.
    if (run.exists && run != own)
        return fail(error, foreignText);
    if (enable && !launcherAcceptable(d.launcherPath, d.command()))
        return fail(error, QStringLiteral("The installed launcher is missing, its path is invalid, "
                                          "or the Run command exceeds 260 characters."));
    // The launcher check touches the file system and takes time, so both entries are read once
    // more just before the write.
    RegistryValue runAgain;
    RegistryValue approvalAgain;
    if (!d.readBoth(&runAgain, &approvalAgain, error))
        return false;
    if (runAgain != run || approvalAgain != approval)
        return fail(error,
                    QStringLiteral(
                        "Startup changed before preparation; the external state was preserved."));

    // After the checks above, `run` is either absent or this adapter's own entry, so a rollback
    // restores one of those two.
    d.previousRun = run;
    d.previousApproval = approval;
    d.desiredRun = enable ? own : RegistryValue{};
    if (d.desiredRun != run && !writeValue(d.runPath(), d.desiredRun, error))
        return false;
    // Set before verification because `restorePrevious` clears it only on success. If the undo
    // below fails, the change stays pending for a later `rollback` or the destructor. It is set
    // even when no write was needed, so `commit` works in that case too.
    d.changePrepared = true;

    QString verifyError;
    if (d.readBoth(&runAgain, &approvalAgain, &verifyError) && runAgain == d.desiredRun &&
        approvalAgain == d.previousApproval)
        return true;
    if (verifyError.isEmpty())
        verifyError = QStringLiteral("The autostart entry changed during preparation.");
    // The caller hears of a failure, so what was written must not stay: undo it while the entry
    // is still ours (even when the system took over meanwhile), keeping the verify error.
    QString undoError;
    d.restorePrevious(false, &undoError);
    return fail(error, verifyError);
}

// Writes nothing: it compares the entries with what `prepare` left and then drops the pending
// state. After a mismatch the change remains pending, and a rollback makes its own comparison
// before it touches the file.
bool LoginStartup::commit(QString* error) {
    clearError(error);
    if (!impl)
        return fail(error, notPreparedText);
    if (impl->store)
        return impl->store->commit(error);
    Impl& d = *impl;
    if (!d.changePrepared)
        return fail(error, notPreparedText);
    RegistryValue run;
    RegistryValue approval;
    if (!d.readBoth(&run, &approval, error))
        return false;
    if (run != d.desiredRun || approval != d.previousApproval)
        return fail(error, QStringLiteral("Startup registration changed externally; the external "
                                          "state was preserved."));
    d.changePrepared = false;
    return true;
}

// Having nothing to undo is success, also for a moved-from object. Unlike the undo inside
// `prepare`, this path requires the system entries to be unchanged as well.
bool LoginStartup::rollback(QString* error) {
    clearError(error);
    if (!impl)
        return true;
    if (impl->store)
        return impl->store->rollback(error);
    if (!impl->changePrepared)
        return true;
    return impl->restorePrevious(true, error);
}

bool LoginStartup::hasPreparedChange() const {
    if (!impl)
        return false;
    return impl->store ? impl->store->changePrepared : impl->changePrepared;
}

// Returns the command exactly as it stands on the Exec line, quotes and argument included, whether
// or not the launcher would pass the checks in `prepare`.
QString LoginStartup::expectedCommand() const {
    return impl ? impl->command() : QString();
}

} // namespace sorvani::platform
