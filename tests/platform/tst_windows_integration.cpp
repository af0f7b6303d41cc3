/*
 * Tests three groups of calls: the selection snapshot, the identity of a file, and the recognition
 * of image names. The snapshot tests fill a SelectionEnvironment with lambdas and compare what
 * snapshotSelection makes of their answers, while the other two classes work with paths in
 * temporary directories. Snapshot numbers count through the whole process, so no snapshot may be
 * taken before the first slot of the first class. The image tests rely on main, which writes a
 * MIME package and puts it on the search path before the application object exists.
 */
#include "platform/windows_integration.h"
#include "support/run_test_classes.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

using namespace sorvani::platform;

// Lets a test data column hold an optional placement, since QTest keeps column values by
// meta-type. It has to stand at global scope, ahead of the first addColumn that names the type.
Q_DECLARE_METATYPE(std::optional<PhysicalWindowPlacement>)

namespace {

// True only if the file opened and took every byte. An existing file is truncated, and the file is
// closed on return, so callers can link, rename or read it at once.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Takes both horizontal edges first and then both vertical ones, unlike the x, y, width, height of
// QRect. The monitor's own corner keeps its default, so a test for another monitor has to set
// monitorLeft, monitorTop and screenGeometry itself.
PhysicalWindowPlacement placement(int left, int right, int top, int bottom, double ratio) {
    PhysicalWindowPlacement result;
    result.left = left;
    result.right = right;
    result.top = top;
    result.bottom = bottom;
    result.devicePixelRatio = ratio;
    result.screenGeometry = QRect(0, 0, 1280, 720);
    return result;
}

} // namespace

// The snapshot's bookkeeping around the selection read, with every OS question faked.
class SelectionSnapshotTest : public QObject {
    Q_OBJECT
private slots:
    // Runs first: no snapshot was taken in this process before.
    void requestNumbersStartAtOneAndFollowEachOther() {
        // Only three questions are faked here; the window lookup and the selection read keep their
        // defaults, which is what the status check below is about.
        SelectionEnvironment environment;
        environment.foregroundWindow = [] { return quint64(0x42); };
        environment.cursorPosition = [] { return QPoint(5, 6); };
        environment.clipboardSequence = [] { return quint64(77); };
        // A source of 0 makes the snapshot ask for the foreground window, here 0x42. Any other
        // value, such as the 9 below, is kept as the source.
        const SelectionSnapshot first = snapshotSelection(0, environment);
        const SelectionSnapshot second = snapshotSelection(9, environment);
        QCOMPARE(first.request, quint64(1));
        QCOMPARE(second.request, quint64(2));
        QCOMPARE(first.source, quint64(0x42));
        QCOMPARE(second.source, quint64(9));
        QCOMPARE(first.clipboardSequence, quint64(77));
        // The default read: no file manager on this desktop tells its selection.
        QCOMPARE(first.status, SelectionResult::NoSource);
        QVERIFY(first.paths.isEmpty());
        QVERIFY(first.error.isEmpty());
        QCOMPARE(first.origin, QPoint(5, 6));
    }

    // The status column holds the numeric values of SelectionResult::Status, as the row names
    // spell out: 0 no source, 1 nothing usable, 2 images found, 3 failed. Changing the order of
    // that enum would silently change what these rows test.
    void originIsTheWindowCentreOnlyForFoundOrFailed_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<std::optional<PhysicalWindowPlacement>>("window");
        QTest::addColumn<QPoint>("origin");
        const auto window = std::optional(placement(100, 901, 0, 300, 1.5));
        const QPoint cursor(40, 50);
        // The vertical part is (0 + 300) / 2 = 150 physical, / 1.5 = 100 logical. The cursor is
        // far from this point, so the two possible origins cannot be confused.
        const QPoint centre(334, 100);
        QTest::newRow("images found") << 2 << window << centre;
        QTest::newRow("failed") << 3 << window << centre;
        QTest::newRow("nothing usable") << 1 << window << cursor;
        QTest::newRow("no source") << 0 << window << cursor;
        QTest::newRow("images found, not a file manager window")
            << 2 << std::optional<PhysicalWindowPlacement>() << cursor;
        // A ratio of 0.0 cannot be divided by, so no centre exists and the cursor must be used
        // although images were found.
        QTest::newRow("images found, unusable pixel ratio")
            << 2 << std::optional(placement(100, 901, 0, 300, 0.0)) << cursor;
    }
    void originIsTheWindowCentreOnlyForFoundOrFailed() {
        QFETCH(int, status);
        QFETCH(std::optional<PhysicalWindowPlacement>, window);
        QFETCH(QPoint, origin);
        QStringList calls;
        SelectionEnvironment environment;
        environment.foregroundWindow = [] { return quint64(3); };
        environment.cursorPosition = [] { return QPoint(40, 50); };
        environment.clipboardSequence = [] { return quint64(1); };
        // Both fakes capture the test's locals by reference, which holds because snapshotSelection
        // is called while those locals are alive. Each writes its name and the source it was given
        // to the same list, so order and argument are checked together.
        environment.fileManagerWindow = [&](quint64 source) {
            calls << QStringLiteral("window %1").arg(source);
            return window;
        };
        environment.readSelection = [&](quint64 source) {
            calls << QStringLiteral("read %1").arg(source);
            SelectionResult result;
            result.status = SelectionResult::Status(status);
            // Paths accompany only status 2 and an error text only status 3, so each result is
            // consistent with its status.
            if (status == 2)
                result.paths = {QStringLiteral("/tmp/a.png")};
            if (status == 3)
                result.error = QStringLiteral("The selection context changed.");
            return result;
        };
        const SelectionSnapshot snapshot = snapshotSelection(0, environment);
        QCOMPARE(snapshot.origin, origin);
        QCOMPARE(int(snapshot.status), status);
        QCOMPARE(snapshot.paths.size(), status == 2 ? 1 : 0);
        // The window is measured before its selection is read.
        QCOMPARE(calls, (QStringList{"window 3", "read 3"}));
    }

    void centreUsesTheExactMiddleRoundedAwayFromZero_data() {
        QTest::addColumn<PhysicalWindowPlacement>("window");
        QTest::addColumn<QPoint>("centre");
        // (100 + 901) / 2 = 500.5 physical, / 1.5 = 333.67 logical.
        QTest::newRow("ratio 1.5") << placement(100, 901, 0, 300, 1.5) << QPoint(334, 100);
        // Worked through for x: (2000 + 2400) / 2 = 2200, less the monitor's 1920 is 280, / 2.0 is
        // 140 logical, added to the screen's 1280 gives 1420. For y: (100 + 500) / 2 = 300, / 2.0
        // = 150. The physical and logical left edges differ, so mixing them up would show.
        PhysicalWindowPlacement second = placement(2000, 2400, 100, 500, 2.0);
        second.monitorLeft = 1920;
        second.monitorTop = 0;
        second.screenGeometry = QRect(1280, 0, 960, 540);
        QTest::newRow("second monitor") << second << QPoint(1280 + 140, 150);
        // -1.5 rounds to -2, not to -1.
        QTest::newRow("half below zero") << placement(-3, 0, -3, 0, 1.0) << QPoint(-2, -2);
    }
    void centreUsesTheExactMiddleRoundedAwayFromZero() {
        QFETCH(PhysicalWindowPlacement, window);
        QFETCH(QPoint, centre);
        // Compared as an optional, so an empty answer fails the row instead of being dereferenced.
        QCOMPARE(windowCentre(window), std::optional(centre));
    }

    void defaultReaderAnswersNoSource() {
        const SelectionResult result = selectedImagesForForeground(1234);
        QCOMPARE(result.status, SelectionResult::NoSource);
        QVERIFY(result.paths.isEmpty() && result.error.isEmpty());
        // Without an environment argument the built-in questions are used, so this also covers the
        // defaults that the other slots replace.
        const SelectionSnapshot snapshot = snapshotSelection(0);
        QCOMPARE(snapshot.status, SelectionResult::NoSource);
        // With no source the origin is the cursor. It is read again here, so the pointer must not
        // move between the snapshot and this line.
        QCOMPARE(snapshot.origin, QCursor::pos());
    }
};

// One file reached by several paths has one identity; another file has another.
class FileIdentityTest : public QObject {
    Q_OBJECT
private:
    // Shared by all slots of the class, so each slot uses file names of its own, and none may
    // create "missing.png".
    QTemporaryDir directory;

private slots:
    void linksShareTheirTargetsIdentity() {
        QVERIFY(directory.isValid());
        const QString target = directory.filePath("a.png");
        QVERIFY(writeFile(target, "one"));
        const QString hardLink = directory.filePath("hard.png");
        const QString symbolicLink = directory.filePath("soft.png");
        // The POSIX call makes a hard link, a second name for the same file, whereas QFile::link
        // below makes a symbolic link on Unix.
        QVERIFY(::link(QFile::encodeName(target).constData(),
                       QFile::encodeName(hardLink).constData()) == 0);
        QVERIFY(QFile::link(target, symbolicLink));
        const QByteArray identity = fileIdentity(target);
        // Checked before the comparisons, because two empty answers would also be equal.
        QVERIFY(!identity.isEmpty());
        QVERIFY(identity.contains(':'));
        QCOMPARE(fileIdentity(hardLink), identity);
        QCOMPARE(fileIdentity(symbolicLink), identity);
        // No slot creates "sub", so the system could not walk this path as written. It matches
        // only if the path is cleaned as text first.
        QCOMPARE(fileIdentity(directory.filePath("sub/../a.png")), identity);
        const QString previous = QDir::currentPath();
        QDir::setCurrent(directory.path());
        const QByteArray relative = fileIdentity(QStringLiteral("a.png"));
        // The current directory belongs to the whole process. It is restored before the comparison
        // because a failing QCOMPARE returns at once and would leave later tests in the temporary
        // directory.
        QDir::setCurrent(previous);
        QCOMPARE(relative, identity);
    }

    void replacedFileIsAnotherFile() {
        const QString target = directory.filePath("replaced.png");
        QVERIFY(writeFile(target, "old"));
        const QByteArray before = fileIdentity(target);
        // The replacement exists beside the old file until the rename, so the two cannot share an
        // inode number. Deleting and recreating the target could reuse the old number and make the
        // test unreliable.
        const QString replacement = directory.filePath("replacement.tmp");
        QVERIFY(writeFile(replacement, "new"));
        QVERIFY(::rename(QFile::encodeName(replacement).constData(),
                         QFile::encodeName(target).constData()) == 0);
        const QByteArray after = fileIdentity(target);
        QVERIFY(!after.isEmpty());
        QVERIFY(after != before);
    }

    // An empty identity is the answer for a directory, a path that leads nowhere and an empty path
    // alike, so callers must test for it before comparing two identities.
    void noIdentityForDirectoriesOrMissingFiles() {
        QVERIFY(fileIdentity(directory.path()).isEmpty());
        QVERIFY(fileIdentity(directory.filePath("missing.png")).isEmpty());
        QVERIFY(fileIdentity(QString()).isEmpty());
    }

    // Opening a FIFO without a writer would block; the identity never opens the file.
    void fifoIsExaminedWithoutOpening() {
        const QString fifo = directory.filePath("pipe.png");
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        QVERIFY(!fileIdentity(fifo).isEmpty());
    }
};

// Image types by name alone: the suffix set, then the MIME database.
class ImageTypeTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir directory;

private slots:
    // No row creates its file, so every answer has to come from the name.
    void recognisedByName_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("image");
        QTest::newRow("upper-case suffix") << "photo.JPG" << true;
        QTest::newRow("missing webp") << "missing.webp" << true;
        QTest::newRow("raw camera file") << "shot.dng" << true;
        QTest::newRow("only the last suffix counts") << "photo.png.zip" << false;
        QTest::newRow("no suffix") << "png" << false;
        QTest::newRow("text") << "notes.txt" << false;
        QTest::newRow("pdf") << "paper.pdf" << false;
        // This row and the next are left to the MIME database, so they depend on it knowing these
        // suffixes.
        QTest::newRow("outside the set, an image type") << "scene.xcf" << true;
        QTest::newRow("outside the set, targa") << "old.tga" << true;
        // Types of the test MIME package: the derived one is an image, the other is not.
        QTest::newRow("derived from an image type") << "stack.sorvanilayers" << true;
        // The database knows this suffix too, which shows that being a known type is not enough;
        // the ancestry has to lead to an image type.
        QTest::newRow("derived from text") << "memo.sorvaninotes" << false;
    }
    void recognisedByName() {
        QFETCH(QString, name);
        QFETCH(bool, image);
        QVERIFY(directory.isValid());
        QCOMPARE(isRecognizedImagePath(directory.filePath(name)), image);
    }

    // An existing directory is refused even though its name alone would pass as an image.
    void directoriesAreNeverImages() {
        QVERIFY(QDir(directory.path()).mkdir(QStringLiteral("folder.png")));
        QVERIFY(!isRecognizedImagePath(directory.filePath("folder.png")));
    }
};

int main(int argc, char** argv) {
    // A MIME package of our own beside the system's, read before the database is first used.
    QTemporaryDir mimeRoot;
    // The directories come first because QFile does not create them. The layers type is named
    // application/ and is an image only through its parent image/png, so a check of the "image/"
    // prefix alone would miss it.
    if (!mimeRoot.isValid() || !QDir(mimeRoot.path()).mkpath(QStringLiteral("mime/packages")) ||
        !writeFile(mimeRoot.filePath("mime/packages/sorvani-test.xml"),
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                   "  <mime-type type=\"application/x-sorvani-layers\">\n"
                   "    <sub-class-of type=\"image/png\"/><glob pattern=\"*.sorvanilayers\"/>\n"
                   "  </mime-type>\n"
                   "  <mime-type type=\"application/x-sorvani-notes\">\n"
                   "    <sub-class-of type=\"text/plain\"/><glob pattern=\"*.sorvaninotes\"/>\n"
                   "  </mime-type>\n"
                   "</mime-info>\n"))
        return 1;
    QByteArray dataDirs = qgetenv("XDG_DATA_DIRS");
    // Setting the variable replaces the built-in default, so an unset one is first filled with the
    // standard directories. Otherwise the system's MIME types would drop out of the search.
    if (dataDirs.isEmpty())
        dataDirs = "/usr/local/share:/usr/share";
    qputenv("XDG_DATA_DIRS", QFile::encodeName(mimeRoot.path()) + ':' + dataDirs);

    // Created after the environment is changed and declared after mimeRoot, so the package
    // directory outlives the application.
    QGuiApplication application(argc, argv);
    return sorvani::testing::runTestClasses<SelectionSnapshotTest, FileIdentityTest, ImageTypeTest>(
        argc, argv);
}

#include "tst_windows_integration.moc"
