/*
 * Drives a Controller on one simulated 300 × 200 screen and checks how images become pins, whether
 * they come from files, the open dialog, a selection snapshot or the clipboard. A Fixture gives
 * each Controller test a new controller, a temporary folder and a probe into the controller's
 * internal state, while clipboard access is replaced by assigning reader callbacks. File batches
 * go on after the call that starts them returns, so tests must run the event loop until the probe
 * says the batch has ended. Results are then read from the list of editors, the toast and the
 * recorded errors. The last test class calls the file reader and the size helper directly, without
 * a controller.
 */
#include "application/controller.h"

#include "application/controller_areas.h"
#include "application/import_read.h"
#include "application/utility_windows.h"
#include "fakes/fake_hotkey_registrar.h"
#include "support/controller_probe.h"
#include "support/private_data_root.h"
#include "support/run_test_classes.h"
#include "testkit/offscreen_screens.h"
#include "ui/editor.h"
#include "ui/editor_fixture.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QMimeData>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent>
#include <QtTest>

#include <set>

#include <unistd.h>

using namespace sorvani;
using namespace sorvani::application;

namespace {

constexpr qint64 GiB = 1073741824LL;
// The only screen, handed to the offscreen platform in main. Expected pin geometry is derived from
// it: its integer centre is (149, 99), and 65 % of it is 195 × 130, so smaller images keep their
// own size.
const QRect screenArea(0, 0, 300, 200);

// A 1 × 1 GIF.
const QByteArray gifBytes = QByteArray::fromHex(
    "47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b");

// Member order matters: the constructor passes keys to controller, and probe binds to controller,
// so each must be declared after what it uses. The sequence callback captures this, so a Fixture
// must stay where it was built.
struct Fixture {
    std::shared_ptr<testing::FakeHotkeySystem> keys = std::make_shared<testing::FakeHotkeySystem>();
    Controller controller;
    ControllerProbe probe{controller};
    // The number the controller sees as the current clipboard state. A snapshot carrying the same
    // value counts as up to date; a different one means the clipboard changed in between.
    quint64 sequence = 7;
    QTemporaryDir folder;

    Fixture()
        : controller(true, std::make_unique<testing::FakeHotkeyRegistrar>(keys)) {
        // A budget large enough that only tests that lower it meet a resource refusal.
        probe.budget() = GiB;
        controller.clipboardSequenceReader_ = [this] { return sequence; };
    }

    QString path(const QString& name) const { return folder.filePath(name); }
    // Always writes PNG data, whatever the extension in the name, and returns the full path so
    // that calls can be nested in a path list.
    QString png(const QString& name, QSize size = QSize(150, 100)) const {
        testing::gradientSource(size).save(path(name), "PNG");
        return path(name);
    }
    QString write(const QString& name, const QByteArray& bytes) const {
        QFile file(path(name));
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
        return path(name);
    }
    // Lists the pins in the controller's own order. The entries are guarded pointers that turn
    // null when an editor is deleted, so those are passed over, as are editors that belong to a
    // capture.
    std::vector<ui::Editor*> pins() const {
        std::vector<ui::Editor*> result;
        for (const QPointer<ui::Editor>& editor : probe.editors()) {
            if (editor && !editor->capture)
                result.push_back(editor);
        }
        return result;
    }
    // Puts editors straight into the controller's list without an import, which makes them count
    // towards the pin limit but leaves no toast, request or error behind.
    void addPins(int count) {
        for (int index = 0; index < count; ++index)
            probe.editors().push_back(new ui::Editor(
                testing::makeSession(QSize(20, 20), 1.0, {0, 0, 20, 20}), false, nullptr));
    }
    // Starts a batch and runs the event loop until it ends. False means that the import was
    // refused at once or did not end within 10 seconds. True says nothing about success: a batch
    // that pins nothing and records an error also returns true.
    bool import(const QStringList& paths) {
        if (!controller.importFiles(paths))
            return false;
        return QTest::qWaitFor([this] { return !probe.batchRunning(); }, 10000);
    }
    // Finds the batch summary by its opening words, because the toast may hold other labels. The
    // result is empty when there is no toast or no label starts that way, so comparing it with
    // summary() also proves that a toast is up.
    QString toastText() {
        if (!probe.toast())
            return QString();
        for (QLabel* label : probe.toast()->findChildren<QLabel*>()) {
            if (label->text().startsWith(QStringLiteral("已置顶")))
                return label->text();
        }
        return QString();
    }
};

// Builds the exact sentence that both the success toast and the error record use, so a change of
// wording in the controller has to be repeated here.
QString summary(int pinned, int failed, int skipped, int unprocessed) {
    return QStringLiteral("已置顶 %1 张，失败 %2 项，跳过 %3 项，未处理 %4 项。")
        .arg(pinned)
        .arg(failed)
        .arg(skipped)
        .arg(unprocessed);
}

// A clipboard image source that serves prepared representations and counts decodes.
class FakeImageSource : public platform::ClipboardImageSource {
public:
    // The size is stored apart from the image so that metadata can announce dimensions even for a
    // representation whose decode fails.
    struct Representation {
        QImage image; // null: fails to decode
        qint64 encodedBytes = 1000;
        QSize size;
    };
    // The counter belongs to the test and must outlive the source, because the controller receives
    // the source through a unique_ptr and the test reads the count afterwards.
    explicit FakeImageSource(std::vector<Representation> items, int* decodes)
        : items(std::move(items))
        , decodes(decodes) {}
    // The index starts at -1, so next() must return true once before metadata() or decode() may be
    // called. With two items it returns true, true, then false.
    bool next() override { return ++index < int(items.size()); }
    platform::ClipboardImageMetadata metadata() const override {
        return {items[index].size, items[index].encodedBytes};
    }
    QImage decode(QString* error) override {
        // Failed attempts count too, so one bad representation followed by a good one gives 2.
        ++*decodes;
        if (items[index].image.isNull() && error)
            *error = QStringLiteral("bad representation");
        return items[index].image;
    }
    QString error() const override { return QStringLiteral("nothing offered"); }

private:
    std::vector<Representation> items;
    int* decodes;
    int index = -1;
};

} // namespace

// QtTest runs the private slots as tests, and a slot with the suffix _data fills the table for the
// slot of the same name. A new test must therefore be declared here as well as defined.
class ImportQueueTest : public QObject {
    Q_OBJECT
private slots:
    void batchPinsCascadeInsideTheArea();
    void batchShowsOnePinATurnInQueueOrder();
    void batchCountsAndMessages_data();
    void batchCountsAndMessages();
    void tenPinLimitLeavesTheRestUnprocessed();
    void budgetRefusalStopsTheBatch();
    void clipboardChangeCutsTheBatch();
    void batchRefusedWhenThePathsExceedTheBudget();
    void importRefusedWhileAnOutputRuns();
    void cancelledOpenDialogShowsNothing_data();
    void cancelledOpenDialogShowsNothing();
};

void ImportQueueTest::batchPinsCascadeInsideTheArea() {
    Fixture fixture;
    QVERIFY(
        fixture.import({fixture.png(QStringLiteral("a.png")), fixture.png(QStringLiteral("b.png")),
                        fixture.png(QStringLiteral("c.png"))}));
    const std::vector<ui::Editor*> pins = fixture.pins();
    QCOMPARE(pins.size(), size_t(3));
    // Centred, then 24 px down and right each; the third is held 8 px above the bottom edge.
    QCOMPARE(pins[0]->geometry(), QRect(74, 49, 150, 100));
    QCOMPARE(pins[1]->geometry(), QRect(98, 73, 150, 100));
    // Two steps of 24 would put the top at 49 + 48 = 97 and the lower edge at 197. Keeping 8 px
    // free allows at most 200 - 8 - 100 = 92. The horizontal step is unaffected, since 122 + 150 =
    // 272 stays clear of the right edge.
    QCOMPARE(pins[2]->geometry(), QRect(122, 92, 150, 100));
    QVERIFY(pins[0]->session->source.format() == QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(pins[0]->session->document->origin, Origin::ImageFile);
    QCOMPARE(fixture.toastText(), summary(3, 0, 0, 0));
    QVERIFY(fixture.probe.errors().empty());
    QVERIFY(fixture.probe.requests().empty());
    // Memory reserved for reading must be given back in full once the batch is over, or later
    // imports would find a smaller budget.
    QCOMPARE(fixture.probe.readBytes(), qint64(0));
}

// Each pin is built in one turn and shown, chrome and all, in a later one; no turn shows two.
void ImportQueueTest::batchShowsOnePinATurnInQueueOrder() {
    Fixture fixture;
    // Each file has its own size, so a pin can be traced back to its place in the queue. All three
    // are within 195 × 130 and are therefore not scaled down.
    const QList<QSize> sizes{QSize(150, 100), QSize(120, 80), QSize(90, 60)};
    QStringList paths;
    for (int index = 0; index < sizes.size(); ++index)
        paths.append(fixture.png(QStringLiteral("%1.png").arg(index), sizes[index]));
    // Calls importFiles directly, since the fixture's import() would run the loop to the end and
    // hide the single turns this test looks at.
    QVERIFY(fixture.controller.importFiles(paths));
    std::set<ui::Editor*> seenHidden;
    std::vector<ui::Editor*> shown;
    QDeadlineTimer deadline(10000);
    while (fixture.probe.batchRunning() && !deadline.hasExpired()) {
        // Each pass delivers the posted events and then inspects the pins. As the inspection
        // follows delivery in the same pass, a pin shown in the batch's last turn is still
        // recorded before the loop condition ends the loop.
        QCoreApplication::sendPostedEvents();
        int shownThisTurn = 0;
        for (ui::Editor* pin : fixture.pins()) {
            if (!pin->isVisible()) {
                seenHidden.insert(pin);
                continue;
            }
            if (std::find(shown.begin(), shown.end(), pin) != shown.end())
                continue;
            ++shownThisTurn;
            // A pin gets into seenHidden only when an earlier pass found it invisible, so one that
            // is visible at first sight fails here.
            QVERIFY2(seenHidden.count(pin), "built and shown in one turn");
            const ui::Surface* decoration = ui::EditorProbe::decoration(*pin);
            QVERIFY2(decoration && decoration->isVisible(), "shown without its chrome");
            shown.push_back(pin);
        }
        QVERIFY(shownThisTurn <= 1);
        // Leaves other threads time to work between passes instead of spinning.
        QThread::msleep(1);
    }
    QVERIFY(!fixture.probe.batchRunning());
    QCOMPARE(shown.size(), size_t(3));
    for (int index = 0; index < sizes.size(); ++index)
        QCOMPARE(shown[std::size_t(index)]->size(), sizes[index]);
    QCOMPARE(fixture.toastText(), summary(3, 0, 0, 0));
}

// Skipped and failed are different outcomes: folders, text files and duplicates are skipped, while
// a missing file or one with unsupported content fails and is named in the detail.
void ImportQueueTest::batchCountsAndMessages_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("pinned");
    QTest::addColumn<int>("failed");
    QTest::addColumn<int>("skipped");
    QTest::addColumn<QString>("detail"); // empty: no error unless nothing was pinned

    // Fixture files: a.png and A.PNG (two files), photo.jpg (PNG content), anim.png (GIF
    // content), notes.txt, folder/, hard.png (a hard link of a.png), soft.png (a symbolic link
    // to a.png); gone.png does not exist.
    QTest::newRow("PNG content named .jpg") << QStringList{"photo.jpg"} << 1 << 0 << 0 << "";
    QTest::newRow("GIF content named .png")
        << QStringList{"anim.png"} << 0 << 1 << 0 << "anim.png：仅支持 PNG、JPEG";
    QTest::newRow("folder, text and missing file")
        << QStringList{"folder", "notes.txt", "gone.png"} << 0 << 1 << 2
        << "gone.png：文件不存在或无法读取";
    // Needs a case-sensitive file system; elsewhere A.PNG would overwrite a.png and only one file
    // would exist.
    QTest::newRow("names differing in case are two files")
        << QStringList{"a.png", "A.PNG", "folder", "notes.txt"} << 2 << 0 << 2 << "";
    // The two paths differ but lead to the same file, so duplicates have to be recognised by file
    // identity and not by comparing path strings.
    QTest::newRow("hard link and its target")
        << QStringList{"a.png", "hard.png"} << 1 << 0 << 1 << "";
    QTest::newRow("same path twice and a symbolic link")
        << QStringList{"a.png", "a.png", "soft.png"} << 1 << 0 << 2 << "";
    // Nothing fails here, yet with no pin made the summary is still recorded as an error, with an
    // empty detail.
    QTest::newRow("everything skipped") << QStringList{"folder", "notes.txt"} << 0 << 0 << 2 << "";
}

void ImportQueueTest::batchCountsAndMessages() {
    QFETCH(QStringList, names);
    QFETCH(int, pinned);
    QFETCH(int, failed);
    QFETCH(int, skipped);
    QFETCH(QString, detail);
    Fixture fixture;
    const QString a = fixture.png(QStringLiteral("a.png"));
    fixture.png(QStringLiteral("A.PNG"), QSize(90, 60));
    QVERIFY(testing::gradientSource(QSize(40, 30)).save(fixture.path("photo.jpg"), "PNG"));
    fixture.write(QStringLiteral("anim.png"), gifBytes);
    fixture.write(QStringLiteral("notes.txt"), "text");
    QVERIFY(QDir(fixture.folder.path()).mkdir(QStringLiteral("folder")));
    // A hard link needs the POSIX call, because QFile::link makes a symbolic link on Unix.
    // encodeName turns the paths into the bytes the file system expects.
    QVERIFY(::link(QFile::encodeName(a).constData(),
                   QFile::encodeName(fixture.path("hard.png")).constData()) == 0);
    QVERIFY(QFile::link(a, fixture.path("soft.png")));
    QStringList paths;
    for (const QString& name : names)
        paths.append(fixture.path(name));

    QVERIFY(fixture.import(paths));
    QCOMPARE(int(fixture.pins().size()), pinned);
    const QString text = summary(pinned, failed, skipped, 0);
    // A batch that pinned something without failures reports through the toast alone. Otherwise
    // the same summary becomes the text of exactly one error record.
    if (detail.isEmpty() && pinned > 0) {
        QCOMPARE(fixture.toastText(), text);
        QVERIFY(fixture.probe.errors().empty());
    } else {
        QCOMPARE(fixture.probe.errors().size(), size_t(1));
        QCOMPARE(fixture.probe.errors().front().text, text);
        QCOMPARE(fixture.probe.errors().front().detail, detail);
    }
    QVERIFY(fixture.probe.requests().empty());
}

void ImportQueueTest::tenPinLimitLeavesTheRestUnprocessed() {
    Fixture fixture;
    // Nine existing pins leave room for one: a.png becomes the tenth, and the other two are
    // reported as unprocessed, not as failed.
    fixture.addPins(9);
    const QString second = fixture.png(QStringLiteral("b.png"));
    const QString third = fixture.png(QStringLiteral("c.png"));
    QVERIFY(fixture.import({fixture.png(QStringLiteral("a.png")), second, third}));
    QCOMPARE(fixture.pins().size(), size_t(10));
    QCOMPARE(fixture.probe.errors().size(), size_t(1));
    QCOMPARE(fixture.probe.errors().front().text, summary(1, 0, 0, 2));
    // Unprocessed items are listed by full path, one to a line, whereas a failed item is named by
    // its file name only.
    QCOMPARE(fixture.probe.errors().front().detail,
             QStringLiteral("已达到最多置顶 10 张图片；未处理：") + second + '\n' + third);
}

void ImportQueueTest::budgetRefusalStopsTheBatch() {
    Fixture fixture;
    // At 16 bytes a pixel the 1000 × 1000 image needs 16,000,000 bytes against a budget of
    // 2,097,152. The 10 × 10 image would fit, but it comes later in the queue and must stay
    // unprocessed, which shows that a budget refusal ends the batch and does not merely skip one
    // file.
    fixture.probe.budget() = 2 * 1024 * 1024;
    const QString small = fixture.png(QStringLiteral("small.png"), QSize(10, 10));
    QVERIFY(fixture.import({fixture.png(QStringLiteral("big.png"), QSize(1000, 1000)), small}));
    QVERIFY(fixture.pins().empty());
    QCOMPARE(fixture.probe.errors().size(), size_t(1));
    QCOMPARE(fixture.probe.errors().front().text, summary(0, 1, 0, 1));
    QCOMPARE(fixture.probe.errors().front().detail,
             QStringLiteral("big.png：图片资源预算不足，请先关闭部分置顶图片。\n未处理：") + small);
}

void ImportQueueTest::clipboardChangeCutsTheBatch() {
    Fixture fixture;
    const QStringList paths{fixture.png(QStringLiteral("a.png")),
                            fixture.png(QStringLiteral("b.png")),
                            fixture.png(QStringLiteral("c.png"))};
    QStringList handed;
    fixture.controller.clipboardFileListReader_ = [&](qint64) {
        return platform::ClipboardFileList{true, paths, {}};
    };
    // Something else is copied as soon as the first pin exists.
    fixture.controller.clipboardSequenceReader_ = [&] {
        return fixture.pins().empty() ? quint64(7) : quint64(8);
    };
    platform::SelectionSnapshot snapshot;
    // With no selection source to ask, the controller turns to the clipboard, where the reader
    // above supplies the three paths.
    snapshot.status = platform::SelectionResult::NoSource;
    snapshot.clipboardSequence = 7;
    fixture.controller.pinFromSnapshot(snapshot, fixture.controller.beginFeedbackRequest(),
                                       QStringLiteral("shortcut"));
    QVERIFY(QTest::qWaitFor([&] { return !fixture.probe.batchRunning(); }, 10000));
    QCOMPARE(fixture.pins().size(), size_t(1));
    // The pin built before the cut is shown whole, never left hidden or without its chrome.
    QVERIFY(fixture.pins()[0]->isVisible());
    QVERIFY(ui::EditorProbe::decoration(*fixture.pins()[0])->isVisible());
    QCOMPARE(fixture.probe.errors().size(), size_t(1));
    QCOMPARE(fixture.probe.errors().front().text, summary(1, 0, 0, 2));
    QCOMPARE(fixture.probe.errors().front().detail,
             QStringLiteral("剪贴板文件列表在本次读取期间发生变化，已接收图片保留，剩余项目未处理。"
                            "\n未处理：") +
                 paths[1] + '\n' + paths[2]);
}

void ImportQueueTest::batchRefusedWhenThePathsExceedTheBudget() {
    Fixture fixture;
    // Room for the request itself and one path, not two.
    const QString a = fixture.png(QStringLiteral("a.png"));
    // A path is reckoned at (length + 32) × 16 bytes. Both paths have the same length, so the
    // second needs more than 512 further bytes while only 100 are left.
    fixture.probe.budget() = Controller::requestBytes + (a.size() + 32) * 16 + 100;
    // The batch is accepted and then ends by itself with an error, so import() returns true even
    // though no file is processed.
    QVERIFY(fixture.import({a, fixture.png(QStringLiteral("b.png"))}));
    QVERIFY(fixture.pins().empty());
    QCOMPARE(fixture.probe.errors().size(), size_t(1));
    QCOMPARE(fixture.probe.errors().front().text,
             QStringLiteral("文件列表或结果详情超过资源预算，本批未处理，请减少所选文件后重试。"));
    // The refusal must also release the running state, or every later import would be turned away
    // as in the next test.
    QVERIFY(!fixture.probe.outputRunning());
}

void ImportQueueTest::importRefusedWhileAnOutputRuns() {
    Fixture fixture;
    // Sets the busy flag by hand, with no real output behind it. The import must return false
    // without opening a feedback request or adding a pin.
    fixture.probe.outputRunning() = true;
    QVERIFY(!fixture.controller.importFiles({fixture.png(QStringLiteral("a.png"))}));
    QVERIFY(fixture.probe.requests().empty());
    QVERIFY(fixture.pins().empty());
}

void ImportQueueTest::cancelledOpenDialogShowsNothing_data() {
    QTest::addColumn<bool>("desktop");
    QTest::newRow("desktop folder") << true;
    QTest::newRow("no desktop folder") << false;
}

void ImportQueueTest::cancelledOpenDialogShowsNothing() {
    QFETCH(bool, desktop);
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // Depends on main having replaced HOME before the tests run, since one row creates the desktop
    // folder and the other deletes it with its contents. Removing a folder that does not exist
    // counts as success.
    QVERIFY(desktop ? QDir().mkpath(folder) : QDir(folder).removeRecursively());
    Fixture fixture;
    QString caption;
    bool promptWhileOpen = false;
    QTimer closer;
    // openFiles() blocks in the dialog's own event loop, so the dialog can only be examined and
    // closed from a timer that fires inside it. The timer repeats every 10 ms, which covers ticks
    // that come before the dialog is up; without the reject the test would hang.
    connect(&closer, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            caption = dialog->windowTitle();
            promptWhileOpen = fixture.probe.promptOpen();
            dialog->reject();
        }
    });
    closer.start(10);
    fixture.controller.openFiles();
    QCOMPARE(caption, QStringLiteral("打开图片并置顶"));
    QVERIFY(promptWhileOpen);
    QVERIFY(!fixture.probe.promptOpen());
    QVERIFY(fixture.probe.requests().empty());
    QVERIFY(!fixture.probe.toast());
    QStringList shown;
    for (const Controller::FeedbackRecord& record : fixture.probe.errors())
        shown.append(record.text);
    // Cancelling reports nothing by itself. The one message allowed is the notice that the desktop
    // folder cannot be reached, in the row where it was removed.
    QCOMPARE(shown, desktop ? QStringList()
                            : QStringList{QStringLiteral(
                                  "桌面位置暂时无法访问，请在文件选择窗口中选择其他文件夹。")});
}

class ClipboardPinTest : public QObject {
    Q_OBJECT
private slots:
    void clipboardImage_data();
    void clipboardImage();
    void clipboardFiles_data();
    void clipboardFiles();
    void copyAfterTheCommandStopsIt();
    void selectionComesBeforeTheClipboard_data();
    void selectionComesBeforeTheClipboard();
};

void ClipboardPinTest::clipboardImage_data() {
    QTest::addColumn<qint64>("budget");
    QTest::addColumn<int>("existingPins");
    QTest::addColumn<bool>("firstDecodes");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("decodes");

    QTest::newRow("fits") << GiB << 0 << true << "" << 1;
    // The first representation fails to decode and the second is used, hence two decodes and no
    // error.
    QTest::newRow("undecodable first representation") << GiB << 0 << false << "" << 2;
    // Admission (16 bytes a pixel) passes, but encoded bytes + 24 a pixel do not fit.
    QTest::newRow("over the read reservation") << (Controller::requestBytes + 200000) << 0 << true
                                               << "图片资源预算不足，请先关闭部分置顶图片。" << 0;
    QTest::newRow("ten pins") << GiB << 10 << true << "最多同时置顶 10 张图片。" << 0;
}

void ClipboardPinTest::clipboardImage() {
    QFETCH(qint64, budget);
    QFETCH(int, existingPins);
    QFETCH(bool, firstDecodes);
    QFETCH(QString, error);
    QFETCH(int, decodes);
    Fixture fixture;
    fixture.addPins(existingPins);
    fixture.probe.budget() = budget;
    const QImage image = testing::gradientSource(QSize(100, 100));
    int decoded = 0;
    bool readerCalled = false;
    // Reports no file list, so the controller goes on to the image reader.
    fixture.controller.clipboardFileListReader_ = [](qint64) {
        return platform::ClipboardFileList{};
    };
    fixture.controller.clipboardImageReader_ = [&](qint64) {
        readerCalled = true;
        std::vector<FakeImageSource::Representation> items;
        items.push_back({firstDecodes ? image : QImage(), 1000, image.size()});
        items.push_back({image, 1000, image.size()});
        return std::make_unique<FakeImageSource>(items, &decoded);
    };
    platform::SelectionSnapshot snapshot;
    snapshot.status = platform::SelectionResult::NoSource;
    snapshot.clipboardSequence = fixture.sequence;
    snapshot.origin = QPoint(10, 10);
    fixture.controller.pinFromSnapshot(snapshot, fixture.controller.beginFeedbackRequest(),
                                       QStringLiteral("shortcut"));

    // Checked without running the event loop: unlike a file batch, a clipboard image has to be
    // finished when pinFromSnapshot returns.
    QCOMPARE(decoded, decodes);
    QVERIFY(!fixture.probe.outputRunning());
    QCOMPARE(fixture.probe.readBytes(), qint64(0));
    const std::vector<ui::Editor*> pins = fixture.pins();
    if (error.isEmpty()) {
        QCOMPARE(pins.size(), size_t(1));
        QVERIFY(fixture.probe.errors().empty());
        QVERIFY(fixture.probe.requests().empty());
        // 100 × 100 is below 65 % of the area: kept, centred.
        QCOMPARE(pins[0]->geometry(), QRect(99, 49, 100, 100));
        // QImage treats images of different formats as unequal, so the pin's source is converted
        // before its pixels are compared.
        QCOMPARE(pins[0]->session->source.convertToFormat(QImage::Format_RGB32), image);
        QCOMPARE(pins[0]->session->document->origin, Origin::ClipboardImage);
    } else {
        QCOMPARE(int(pins.size()), existingPins);
        // The pin limit is tested before the clipboard image is opened, while the budget refusal
        // needs the metadata and so comes after the reader has been called.
        QCOMPARE(readerCalled, existingPins == 0);
        QCOMPARE(fixture.probe.errors().size(), size_t(1));
        QCOMPARE(fixture.probe.errors().front().text, error);
    }
}

// Files can arrive as a ready list or as URLs in the MIME data. A file URL counts as local when
// its host is localhost, but one naming another host must end in an error.
void ClipboardPinTest::clipboardFiles_data() {
    QTest::addColumn<bool>("asList");
    QTest::addColumn<QString>("url"); // %1: the folder
    QTest::addColumn<bool>("pinned");

    QTest::newRow("file list") << true << "" << true;
    QTest::newRow("file URL through localhost") << false << "file://localhost%1/a.png" << true;
    QTest::newRow("file URL of another host") << false << "file://elsewhere%1/a.png" << false;
}

void ClipboardPinTest::clipboardFiles() {
    QFETCH(bool, asList);
    QFETCH(QString, url);
    QFETCH(bool, pinned);
    Fixture fixture;
    const QString a = fixture.png(QStringLiteral("a.png"));
    QMimeData mime;
    // The folder path begins with a slash, so it follows the host name directly in the pattern.
    mime.setUrls({QUrl(url.arg(fixture.folder.path()))});
    fixture.controller.clipboardFileListReader_ = [&](qint64) {
        return asList ? platform::ClipboardFileList{true, {a}, {}} : platform::ClipboardFileList{};
    };
    fixture.controller.clipboardMimeReader_ = [&]() -> const QMimeData* { return &mime; };
    fixture.controller.clipboardImageReader_ =
        [](qint64) -> std::unique_ptr<platform::ClipboardImageSource> {
        // Once the clipboard offers files, even unusable ones, the controller must not fall back
        // to the image. qFail only records the failure and does not leave the function, so a
        // return value is still needed.
        QTest::qFail("the clipboard image was read", __FILE__, __LINE__);
        return nullptr;
    };
    platform::SelectionSnapshot snapshot;
    snapshot.status = platform::SelectionResult::NothingUsable;
    snapshot.clipboardSequence = fixture.sequence;
    fixture.controller.pinFromSnapshot(snapshot, fixture.controller.beginFeedbackRequest(),
                                       QStringLiteral("menu"));
    // A rejected URL starts no batch, and the wait then ends immediately.
    QVERIFY(QTest::qWaitFor([&] { return !fixture.probe.batchRunning(); }, 10000));
    QCOMPARE(fixture.pins().size(), size_t(pinned ? 1 : 0));
    if (!pinned) {
        QCOMPARE(fixture.probe.errors().size(), size_t(1));
        QCOMPARE(fixture.probe.errors().front().text,
                 QStringLiteral("剪贴板文件列表为空或无效，请重新复制本地图片文件。"));
    }
}

void ClipboardPinTest::copyAfterTheCommandStopsIt() {
    Fixture fixture;
    bool read = false;
    fixture.controller.clipboardFileListReader_ = [&](qint64) {
        read = true;
        return platform::ClipboardFileList{};
    };
    platform::SelectionSnapshot snapshot;
    snapshot.status = platform::SelectionResult::NoSource;
    // The snapshot holds 6 while the reader reports 7, as if something had been copied after the
    // command was given. The controller must notice this before it reads the file list.
    snapshot.clipboardSequence = fixture.sequence - 1;
    fixture.controller.pinFromSnapshot(snapshot, fixture.controller.beginFeedbackRequest(),
                                       QStringLiteral("shortcut"));
    QVERIFY(!read);
    QCOMPARE(fixture.probe.errors().size(), size_t(1));
    QCOMPARE(fixture.probe.errors().front().text,
             QStringLiteral("剪贴板在本次操作开始后发生变化，请重新执行置顶。"));
}

void ClipboardPinTest::selectionComesBeforeTheClipboard_data() {
    // The status travels through the data table as a plain int and is cast back to the enum in the
    // test.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::newRow("images selected") << int(platform::SelectionResult::ImagesFound) << "";
    QTest::newRow("selection failed")
        << int(platform::SelectionResult::Failed) << "The file manager did not answer.";
}

void ClipboardPinTest::selectionComesBeforeTheClipboard() {
    QFETCH(int, status);
    QFETCH(QString, error);
    Fixture fixture;
    bool clipboardRead = false;
    fixture.controller.clipboardFileListReader_ = [&](qint64) {
        clipboardRead = true;
        return platform::ClipboardFileList{};
    };
    fixture.controller.clipboardImageReader_ = [&](qint64) {
        clipboardRead = true;
        return std::unique_ptr<platform::ClipboardImageSource>();
    };
    const QString photo = fixture.path(QStringLiteral("photo.jpg"));
    QVERIFY(testing::gradientSource(QSize(60, 40)).save(photo, "JPEG"));
    platform::SelectionSnapshot snapshot;
    snapshot.status = platform::SelectionResult::Status(status);
    // Both rows carry a usable path. With the failed status it must be ignored: the snapshot's own
    // error text is shown, nothing is pinned, and the clipboard is not tried as a substitute.
    snapshot.paths = {photo};
    snapshot.error = error;
    snapshot.clipboardSequence = fixture.sequence;
    fixture.controller.pinFromSnapshot(snapshot, fixture.controller.beginFeedbackRequest(),
                                       QStringLiteral("shortcut"));
    QVERIFY(QTest::qWaitFor([&] { return !fixture.probe.batchRunning(); }, 10000));
    QVERIFY(!clipboardRead);
    QCOMPARE(fixture.pins().size(), size_t(error.isEmpty() ? 1 : 0));
    QStringList shown;
    for (const Controller::FeedbackRecord& record : fixture.probe.errors())
        shown.append(record.text);
    QCOMPARE(shown, error.isEmpty() ? QStringList() : QStringList{error});
}

class ImportReadTest : public QObject {
    Q_OBJECT
private slots:
    void readChecksTheFile_data();
    void readChecksTheFile();
    void readLeavesTheAllocationLimitAlone();
    void initialPinSizeNeverEnlarges();
};

// Each failing row breaks one condition and keeps the others valid, so the error can come from
// that check alone. The GIF row, for example, has the right size and identity, and only its format
// is refused.
void ImportReadTest::readChecksTheFile_data() {
    QTest::addColumn<QByteArray>("content"); // empty: a 40 × 30 PNG
    QTest::addColumn<QSize>("expected");
    QTest::addColumn<bool>("otherIdentity");
    QTest::addColumn<QString>("error");

    QTest::newRow("read") << QByteArray() << QSize(40, 30) << false << "";
    QTest::newRow("size changed") << QByteArray() << QSize(41, 30) << false
                                  << "读取期间文件尺寸发生变化，请重新选择。";
    QTest::newRow("file replaced")
        << QByteArray() << QSize(40, 30) << true << "读取期间文件发生变化，请重新选择。";
    QTest::newRow("GIF") << gifBytes << QSize(1, 1) << false
                         << "仅支持 PNG、JPEG，或图片无法读取。";
}

void ImportReadTest::readChecksTheFile() {
    QFETCH(QByteArray, content);
    QFETCH(QSize, expected);
    QFETCH(bool, otherIdentity);
    QFETCH(QString, error);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("x.png"));
    if (content.isEmpty())
        QVERIFY(testing::gradientSource(QSize(40, 30)).save(path, "PNG"));
    else {
        // The file object is local to this block, so its data is flushed and closed before the
        // identity is taken and the file is read.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // The identity is normally taken from the file as it stands. The fixed text stands for a file
    // that was swapped between selection and reading.
    const QByteArray identity = otherIdentity ? QByteArray("0:0") : platform::fileIdentity(path);
    const ImportResult result = readImportFile(path, identity, expected);
    QCOMPARE(result.error, error);
    // Image and error exclude each other: a result has either pixels or a message.
    QCOMPARE(result.image.isNull(), !error.isEmpty());
    if (!result.image.isNull()) {
        QCOMPARE(result.image.format(), QImage::Format_ARGB32_Premultiplied);
        QCOMPARE(result.image.convertToFormat(QImage::Format_RGB32),
                 testing::gradientSource(QSize(40, 30)));
    }
}

void ImportReadTest::readLeavesTheAllocationLimitAlone() {
    // The limit is process-wide and set once by the entry; a read on the pool must not touch it.
    QImageReader::setAllocationLimit(300);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("a.png"));
    QVERIFY(testing::gradientSource(QSize(40, 30)).save(path, "PNG"));
    const ImportResult result =
        QtConcurrent::run([path] { return readImportFile(path, {}, QSize(40, 30)); }).result();
    QVERIFY(!result.image.isNull());
    QCOMPARE(QImageReader::allocationLimit(), 300);
    QImageReader::setAllocationLimit(256);
}

void ImportReadTest::initialPinSizeNeverEnlarges() {
    // Declared with the controller's placement helpers.
    QCOMPARE(initialPinSize(QSize(4000, 3000), QRect(0, 0, 1920, 1080)), QSize(936, 702));
    QCOMPARE(initialPinSize(QSize(100, 50), QRect(0, 0, 1920, 1080)), QSize(100, 50));
    // Scaling the width to 1248 would leave a height of about 0.01, so the result is held at 1 px
    // and never becomes an empty size.
    QCOMPARE(initialPinSize(QSize(100000, 1), QRect(0, 0, 1920, 1080)), QSize(1248, 1));
}

int main(int argc, char** argv) {
    QTemporaryDir screens;
    // Must come before QApplication, which loads the platform plugin and its screens when
    // constructed. The temporary folder is declared first, so it outlives the application.
    if (!testing::useOffscreenScreens(screens, {{screenArea, 1.0}}))
        return 1;
    QApplication application(argc, argv);
    sorvani::testing::PrivateDataRoot dataRoot;
    // Set before any test runs, so that paths derived from the home directory, such as the desktop
    // folder, lead into the private data root.
    qputenv("HOME", QFile::encodeName(dataRoot.filePath(QStringLiteral("home"))));
    return testing::runTestClasses<ImportQueueTest, ClipboardPinTest, ImportReadTest>(argc, argv);
}

#include "tst_controller_import.moc"
