/*
 * Tests the rules by which a Document takes in content, estimates its memory and tells whether its
 * image still has to be output. Commits, undo and the first selection act on the content, the
 * history and the revision, while recordOutput keeps copies with which the current content is
 * compared. The tests start from small documents, take one step at a time and check which of these
 * moved and which stayed.
 */
#include "document/model.h"
#include "document_fixtures.h"

#include <QtTest>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace sorvani;
using namespace sorvani::testing;

// The data tables have columns of these types, and Qt Test must know them as metatypes before
// addColumn and QFETCH can carry them.
Q_DECLARE_METATYPE(sorvani::Rect)
Q_DECLARE_METATYPE(sorvani::Content)

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// An empty selection together with the ScreenCapture origin is the state initializeSelection asks
// for; a document that differs in either is refused below.
Document pristineCapture() {
    return Document(Rect{0.0, 0.0, 0.0, 0.0}, Origin::ScreenCapture);
}

Content firstSelection(double width, double height) {
    Content content;
    content.selection = Rect{10.0, 20.0, width, height};
    return content;
}

} // namespace

class DocumentTest : public QObject {
    Q_OBJECT
private slots:
    void constructorChecksSelectionBeforeOrigin_data() {
        QTest::addColumn<Rect>("selection");
        QTest::addColumn<int>("origin");
        QTest::addColumn<QString>("message");
        // Both values are wrong here and the expected message names the selection, which pins the
        // order of the checks: the origin is reported once the selection has passed.
        QTest::newRow("NaN x, bad origin")
            << Rect{kNaN, 0, 10, 10} << 3 << QStringLiteral("Invalid document selection");
        QTest::newRow("infinite height")
            << Rect{0, 0, 10, kInfinity} << 0 << QStringLiteral("Invalid document selection");
        QTest::newRow("negative width, bad origin")
            << Rect{0, 0, -1, 10} << -1 << QStringLiteral("Invalid document selection");
        QTest::newRow("origin 3") << Rect{0, 0, 10, 10} << 3
                                  << QStringLiteral("Invalid document origin");
        QTest::newRow("origin -1")
            << Rect{0, 0, 10, 10} << -1 << QStringLiteral("Invalid document origin");
    }
    void constructorChecksSelectionBeforeOrigin() {
        QFETCH(Rect, selection);
        QFETCH(int, origin);
        QFETCH(QString, message);
        try {
            Document document(selection, static_cast<Origin>(origin));
            // Reached when nothing was thrown. An exception of another type is not caught below
            // and fails the test as well.
            QFAIL("the document was accepted");
        } catch (const std::invalid_argument& error) {
            QCOMPARE(QString::fromUtf8(error.what()), message);
        }
    }

    void freshDocumentsEstimateTheirRecords() {
        const Document capture = pristineCapture();
        QCOMPARE(capture.current.nextNumber, 1);
        QCOMPARE(capture.revision, std::uint64_t{0});
        QVERIFY(!capture.pendingOutput());
        QVERIFY(!capture.recoverable());
        QCOMPARE(capture.estimatedBytes(), sizeof(Document));

        // An image from a file counts as already output, so one Content is stored from the start
        // and adds its bare size to the estimate. A clipboard image has nothing stored and is
        // pending at once.
        const Document file(Rect{0, 0, 640, 480}, Origin::ImageFile);
        QCOMPARE(file.outputs.size(), std::size_t{1});
        QVERIFY(!file.pendingOutput());
        QCOMPARE(file.estimatedBytes(), sizeof(Document) + sizeof(Content));

        const Document clipboard(Rect{0, 0, 640, 480}, Origin::ClipboardImage);
        QVERIFY(clipboard.outputs.empty());
        QVERIFY(clipboard.pendingOutput());
    }

    void contentValidityDecidesCommit_data() {
        QTest::addColumn<Content>("content");
        QTest::addColumn<bool>("accepted");
        // Zero is a valid next number, even with a mark present. The upper limit lies between 999,
        // which is accepted, and 1000, which is not.
        QTest::newRow("numbers used up") << contentWith({rectangleMark(1, 0)}, 0) << true;
        QTest::newRow("next number 999") << contentWith({}, 999) << true;
        QTest::newRow("next number 1000") << contentWith({}, 1000) << false;
        QTest::newRow("next number -1") << contentWith({}, -1) << false;
        Content nanSelection = contentWith({rectangleMark(1, 0)});
        nanSelection.selection.width = kNaN;
        QTest::newRow("NaN selection") << nanSelection << false;
        Content overflowing = contentWith({});
        // Each value is finite, but x + width is 2e308, past the largest double of about 1.8e308,
        // so the right edge would be infinite.
        overflowing.selection = Rect{1e308, 0, 1e308, 1};
        QTest::newRow("selection overflows") << overflowing << false;
        Annotation noTool = rectangleMark(1, 0);
        noTool.type = Tool::None;
        // The bad mark comes second, so a check that looked at the first mark alone would miss it.
        QTest::newRow("mark of no tool") << contentWith({rectangleMark(2, 0), noTool}) << false;
        Annotation nanPoint = rectangleMark(1, 0);
        nanPoint.points[1].x = kNaN;
        QTest::newRow("NaN point") << contentWith({nanPoint}) << false;
        QTest::newRow("mark outside the selection")
            << contentWith({rectangleMark(1, 5000, 5000)}) << true;
        QTest::newRow("repeated ids")
            << contentWith({rectangleMark(7, 0), rectangleMark(7, 20)}) << true;
    }
    void contentValidityDecidesCommit() {
        QFETCH(Content, content);
        QFETCH(bool, accepted);
        Document document = captureWith({});
        QCOMPARE(document.commit(content), accepted);
        // A refused commit leaves no trace: the revision stays 0 and no undo step appears. An
        // accepted one raises both to 1.
        QCOMPARE(document.revision, std::uint64_t{accepted ? 1u : 0u});
        QCOMPARE(document.undoSteps.size(), std::size_t{accepted ? 1u : 0u});
    }

    void contentBytesFollowsCapacities() {
        Content empty;
        QCOMPARE(contentBytes(empty), sizeof(Content));

        Content content;
        // Reserving first is meant to keep the capacity at exactly 1; spare room from growth would
        // be counted and spoil the expected sum.
        content.annotations.reserve(1);
        content.annotations.push_back(rectangleMark(1, 0));
        QCOMPARE(content.annotations.capacity(), std::size_t{1});
        QCOMPARE(content.annotations[0].points.capacity(), std::size_t{2});
        const std::size_t textCapacity = content.annotations[0].text.capacity();
        // The 32 bytes are two points of two 8-byte doubles. Text counts its capacity plus one
        // byte for the terminator, even when it is empty.
        QCOMPARE(contentBytes(content),
                 sizeof(Content) + sizeof(Annotation) + 32 + textCapacity + 1);

        // Spare room is counted: the estimate follows what is allocated, not what is used.
        Annotation& mark = content.annotations[0];
        mark.points.reserve(10);
        mark.penFlags.reserve(7);
        mark.text.assign(100, 'x');
        // Capacities are read back because reserve and assign may allocate more than asked. With
        // exactly 10 points, 100 letters and 7 flags, the mark would add 160 + 101 + 7 bytes to
        // the two fixed sizes.
        QCOMPARE(contentBytes(content), sizeof(Content) + sizeof(Annotation) +
                                            16 * mark.points.capacity() + mark.text.capacity() + 1 +
                                            mark.penFlags.capacity());
    }

    void initializeSelectionNeedsPristineCaptureAndPlainSelection_data() {
        QTest::addColumn<Content>("content");
        QTest::addColumn<bool>("accepted");
        // A side of 1.0 is still accepted, while 0.5 in the next row is too small even though the
        // other side is 100.
        QTest::newRow("one by one") << firstSelection(1.0, 1.0) << true;
        QTest::newRow("half a pixel wide") << firstSelection(0.5, 100.0) << false;
        QTest::newRow("NaN height") << firstSelection(100.0, kNaN) << false;
        Content withMark = firstSelection(100.0, 100.0);
        withMark.annotations.push_back(rectangleMark(1, 10, 20));
        QTest::newRow("with a mark") << withMark << false;
        Content otherNumber = firstSelection(100.0, 100.0);
        otherNumber.nextNumber = 2;
        QTest::newRow("other next number") << otherNumber << false;
    }
    void initializeSelectionNeedsPristineCaptureAndPlainSelection() {
        QFETCH(Content, content);
        QFETCH(bool, accepted);
        Document document = pristineCapture();
        QCOMPARE(document.initializeSelection(content), accepted);
        // The first selection raises the revision but adds no undo step, so undo cannot lead back
        // to a capture without a selection.
        QCOMPARE(document.revision, std::uint64_t{accepted ? 1u : 0u});
        QVERIFY(document.undoSteps.empty());
        QCOMPARE(document.markChanges, std::size_t{0});
        if (accepted) {
            QVERIFY(sameRect(document.current.selection, content.selection));
            // Exactly once: the document is selected now.
            QVERIFY(!document.initializeSelection(firstSelection(50.0, 50.0)));
            QCOMPARE(document.revision, std::uint64_t{1});
        }
    }

    void initializeSelectionRefusesUsedDocuments() {
        // Each document in this test is refused for a reason of its own: a selection already
        // there, another origin, a recorded output, or a used history.
        Document selected(Rect{0, 0, 100, 100}, Origin::ScreenCapture);
        QVERIFY(!selected.initializeSelection(firstSelection(50, 50)));

        Document clipboard(Rect{0, 0, 0, 0}, Origin::ClipboardImage);
        QVERIFY(!clipboard.initializeSelection(firstSelection(50, 50)));

        Document output = pristineCapture();
        output.recordOutput();
        QVERIFY(!output.initializeSelection(firstSelection(50, 50)));

        // A number-only step leaves the selection empty but the document is no longer pristine.
        Document stepped = pristineCapture();
        Content numbered = stepped.current;
        numbered.nextNumber = 5;
        QVERIFY(stepped.commit(numbered));
        Content first = firstSelection(50, 50);
        // The number matches the document's current one, so the refusal cannot be blamed on a
        // number that differs.
        first.nextNumber = 5;
        QVERIFY(!stepped.initializeSelection(first));
        QVERIFY(stepped.undo());
        // Undo has taken the committed number back, yet the document is still refused: equal
        // content does not make it pristine again.
        QVERIFY(!stepped.initializeSelection(firstSelection(50, 50)));
    }

    void recordedOutputsFollowTheImage() {
        Document document = captureWith({rectangleMark(1, 0)});
        QVERIFY(document.pendingOutput());
        const std::uint64_t revision = document.revision;
        document.recordOutput();
        // The second call finds the same content already stored and adds nothing. Neither call
        // raises the revision, because recording is not an edit.
        document.recordOutput();
        QCOMPARE(document.outputs.size(), std::size_t{1});
        QCOMPARE(document.revision, revision);
        QVERIFY(!document.pendingOutput());

        Content renumbered = document.current;
        renumbered.nextNumber = 9;
        QVERIFY(document.commit(renumbered));
        // The next number does not take part in the comparison with the recorded output, so
        // changing it alone leaves nothing to output.
        QVERIFY(!document.pendingOutput());

        Content moved = document.current;
        moved.annotations[0] = moved.annotations[0].moved(Point{3, 0});
        QVERIFY(document.commit(moved));
        QVERIFY(document.pendingOutput());
        QVERIFY(document.undo());
        // After the undo the content equals the recorded one again. The comparison goes by
        // content, not by revision, which has moved on.
        QVERIFY(!document.pendingOutput());

        Content otherId = document.current;
        otherId.annotations[0].id = 2;
        QVERIFY(document.commit(otherId));
        // The id does take part in the comparison: the mark keeps its place and still counts as
        // not yet output.
        QVERIFY(document.pendingOutput());
    }

    void outputsAddToTheEstimate() {
        Document document = captureWith({rectangleMark(1, 0)});
        const std::size_t before = document.estimatedBytes();
        document.recordOutput();
        // The increase is strictly more than the bare Content, because the stored copy also owns
        // memory for its mark and points.
        QVERIFY(document.estimatedBytes() > before + sizeof(Content));
    }

    void onlyCapturesWithMarkChangesAreRecoverable() {
        Document capture = captureWith({rectangleMark(1, 0)});
        QVERIFY(capture.recoverable());
        QVERIFY(capture.undo());
        // Undoing the one step that changed marks takes the document back to having nothing worth
        // recovering.
        QVERIFY(!capture.recoverable());

        Document renumbered = captureWith({});
        Content numbered = renumbered.current;
        numbered.nextNumber = 4;
        QVERIFY(renumbered.commit(numbered));
        // A commit was made, but it changed the next number only, and that does not count as a
        // mark change.
        QVERIFY(!renumbered.recoverable());

        Document clipboard(Rect{0, 0, 200, 100}, Origin::ClipboardImage);
        QVERIFY(clipboard.commit(contentWith({rectangleMark(1, 0)})));
        // Marks alone are not enough; the same kind of edit on a clipboard image does not make it
        // recoverable.
        QVERIFY(!clipboard.recoverable());
    }

    void swapExchangesEveryField() {
        Document capture = captureWith({rectangleMark(1, 0)});
        capture.recordOutput();
        Document file(Rect{0, 0, 64, 64}, Origin::ImageFile);
        // The copies must be taken before the swap. The two documents differ in origin, selection,
        // marks and outputs, so leaving one of these behind would show in the comparison.
        const Document captureCopy = capture;
        const Document fileCopy = file;
        capture.swap(file);
        QVERIFY(sameDocument(capture, fileCopy));
        QVERIFY(sameDocument(file, captureCopy));
    }
};

QTEST_APPLESS_MAIN(DocumentTest)
#include "tst_document.moc"
