/*
 * Checks the undo history of a document: how a step is derived from two contents, and how
 * commit(), undo() and redo() move steps between two lists. A step stores the changed slots by
 * index, each with its mark before and after, so it can be applied in either direction. The
 * running total historyBytes must match the steps held in both lists, and the tests also set it to
 * wrong values to see it recover. History is limited by step count and by bytes, and the oldest
 * steps go first. A refused or failed operation must leave the document unchanged.
 */
#include "document/model.h"
#include "document_fixtures.h"

#include <QtTest>

#include <stdexcept>
#include <string>

using namespace sorvani;
using namespace sorvani::testing;

namespace {

std::vector<Annotation> threeMarks() {
    return {rectangleMark(1, 0), rectangleMark(2, 20), rectangleMark(3, 40)};
}

// Reduces content to its ids, in order, so a test can compare which marks are present and where.
std::vector<std::uint64_t> idsOf(const Content& content) {
    std::vector<std::uint64_t> ids;
    for (const Annotation& mark : content.annotations)
        ids.push_back(mark.id);
    return ids;
}

// The content with its first mark moved one unit to the right.
Content nudged(const Content& content) {
    // Needs at least one mark. Moving it always makes new content, so a commit of the result is
    // not refused as equal, and the step has a single changed slot.
    Content next = content;
    next.annotations[0] = next.annotations[0].moved(Point{1.0, 0.0});
    return next;
}

} // namespace

class HistoryTest : public QObject {
    Q_OBJECT
private slots:
    // Steps compare slot by slot and do not look for shifted marks. Deleting the first of three
    // moves the other two down, so slots 0 and 1 get new marks and slot 2 becomes empty.
    void deletingTheFirstMarkChangesEverySlotAfterIt() {
        const Content before = contentWith(threeMarks());
        Content after = before;
        after.annotations.erase(after.annotations.begin());
        const Document::Change step(before, after);
        QCOMPARE(step.marks.size(), std::size_t{3});
        // A step may stay in the history for long, so its list must hold no spare capacity.
        QCOMPARE(step.marks.capacity(), step.marks.size());
        for (std::size_t index = 0; index < 3; ++index) {
            QCOMPARE(step.marks[index].index, index);
            QVERIFY(sameMark(*step.marks[index].before, before.annotations[index]));
        }
        QVERIFY(sameMark(*step.marks[0].after, before.annotations[1]));
        QVERIFY(sameMark(*step.marks[1].after, before.annotations[2]));
        QVERIFY(!step.marks[2].after);

        Document document = captureWith(threeMarks());
        QVERIFY(document.commit(after));
        QVERIFY(document.undo());
        // The extra parentheses keep the commas of the braced list from splitting the macro's
        // arguments.
        QCOMPARE(idsOf(document.current), (std::vector<std::uint64_t>{1, 2, 3}));
        QVERIFY(document.redo());
        QCOMPARE(idsOf(document.current), (std::vector<std::uint64_t>{2, 3}));
    }

    // A slot missing on one side is an empty optional, here the before side of slot 3, which tells
    // undo to remove the mark.
    void appendingAMarkChangesOneSlot() {
        const Content before = contentWith(threeMarks());
        Content after = before;
        after.annotations.push_back(rectangleMark(4, 60));
        const Document::Change step(before, after);
        QCOMPARE(step.marks.size(), std::size_t{1});
        QCOMPARE(step.marks[0].index, std::size_t{3});
        QVERIFY(!step.marks[0].before);
        QVERIFY(sameMark(*step.marks[0].after, after.annotations[3]));
        // The text counts by capacity, not length, plus one byte for the terminator. The absent
        // before side adds nothing.
        QCOMPARE(step.estimatedBytes(), sizeof(Document::Change) + sizeof(Document::MarkChange) +
                                            32 + after.annotations[3].text.capacity() + 1);
    }

    // The marks look the same and differ in id alone, yet the slot must count as changed, or undo
    // would lose the old id.
    void marksAreMatchedByIdentityToo() {
        const Content before = contentWith(threeMarks());
        Content after = before;
        after.annotations[1].id = 99;
        const Document::Change step(before, after);
        QCOMPARE(step.marks.size(), std::size_t{1});
        QCOMPARE(step.marks[0].index, std::size_t{1});
    }

    // A change of nextNumber is a step of its own and can be undone, but it does not count in
    // markChanges, either on commit or on undo.
    void numberOnlyStepHasNoMarkChanges() {
        Document document = captureWith(threeMarks());
        const std::size_t markChanges = document.markChanges;
        Content renumbered = document.current;
        renumbered.nextNumber = 7;
        QVERIFY(document.commit(renumbered));
        QVERIFY(document.undoSteps.back().marks.empty());
        QCOMPARE(document.undoSteps.back().estimatedBytes(), sizeof(Document::Change));
        QCOMPARE(document.markChanges, markChanges);
        QVERIFY(document.undo());
        QCOMPARE(document.current.nextNumber, 1);
        QCOMPARE(document.markChanges, markChanges);
    }

    // commit() returns false both for content equal to the current one and for content with an
    // unusable mark, here one with scale 0. Neither may touch revision, history or redo steps.
    void equalOrInvalidContentRecordsNothing() {
        Document document = captureWith(threeMarks());
        const Document before = document;
        QVERIFY(!document.commit(document.current));
        Content invalid = document.current;
        invalid.annotations[2].scale = 0.0;
        QVERIFY(!document.commit(invalid));
        QVERIFY(sameDocument(document, before));
    }

    void emptyHistoriesRefuseUndoAndRedo() {
        Document document = captureWith({});
        QVERIFY(!document.undo());
        QVERIFY(!document.redo());
        QCOMPARE(document.revision, std::uint64_t{0});
    }

    // Undo moves a step to the redo list and keeps its bytes in the total. A new commit drops the
    // redo steps and must take their bytes off.
    void historyBytesTrackTheSteps() {
        Document document = captureWith(threeMarks());
        for (int edit = 0; edit < 4; ++edit)
            QVERIFY(document.commit(nudged(document.current)));
        QCOMPARE(document.historyBytes, sumOfStepBytes(document));
        QVERIFY(document.undo());
        QVERIFY(document.undo());
        QCOMPARE(document.historyBytes, sumOfStepBytes(document));
        // Measured before the commit, which clears redoSteps. The expected step is likewise built
        // first, since commit() replaces document.current.
        const std::size_t undoneBytes =
            document.redoSteps[0].estimatedBytes() + document.redoSteps[1].estimatedBytes();
        const std::size_t before = document.historyBytes;

        const Content next = contentWith({rectangleMark(8, 5)});
        const Document::Change expectedStep(document.current, next);
        QVERIFY(document.commit(next));
        QVERIFY(document.redoSteps.empty());
        QVERIFY(!document.redo());
        QCOMPARE(document.historyBytes,
                 before - undoneBytes + document.undoSteps.back().estimatedBytes());
        QCOMPARE(document.historyBytes, sumOfStepBytes(document));
        QVERIFY(sameStep(document.undoSteps.back(), expectedStep));
    }

    // captureWith() with marks already leaves one step in the history, so 49 further commits fill
    // it to 50.
    void oldestStepGoesFirstAfterFiftySteps() {
        Document document = captureWith(threeMarks());
        std::vector<Content> contents{document.current};
        for (int edit = 1; edit < 50; ++edit) {
            QVERIFY(document.commit(nudged(document.current)));
            contents.push_back(document.current);
        }
        QCOMPARE(document.undoSteps.size(), std::size_t{50});
        const std::size_t oldestBytes = document.undoSteps.front().estimatedBytes();
        const std::size_t fullBytes = document.historyBytes;

        // The 51st commit pushes out the first step.
        QVERIFY(document.commit(nudged(document.current)));
        QCOMPARE(document.undoSteps.size(), std::size_t{50});
        // Dropping an old step does not lower markChanges; only undoing does. It stands at 51 here
        // and is back at 1 after the 50 undos below.
        QCOMPARE(document.markChanges, std::size_t{51});
        QCOMPARE(document.historyBytes,
                 fullBytes - oldestBytes + document.undoSteps.back().estimatedBytes());
        // The capturing step is gone and the first nudge is now the oldest, so undo can go back to
        // the three marks but not to the empty content before them.
        QCOMPARE(document.undoSteps.front().countBefore, std::size_t{3});
        QVERIFY(sameMark(*document.undoSteps.front().marks[0].before, contents[0].annotations[0]));

        for (int undo = 0; undo < 50; ++undo)
            QVERIFY(document.undo());
        QVERIFY(!document.undo());
        QCOMPARE(document.markChanges, std::size_t{1});
        QVERIFY(document.recoverable());
        QVERIFY(sameContent(document.current, contents[0]));
        QCOMPARE(document.historyBytes, sumOfStepBytes(document));
    }

    // The text alone is as large as the bound, so the step's own overhead puts it above. The
    // commit still succeeds and raises the revision, but neither the new step nor older undo and
    // redo steps remain.
    void stepAboveTheByteBoundLeavesNoHistory() {
        Document document = captureWith(threeMarks());
        QVERIFY(document.commit(nudged(document.current)));
        // Leaves a redo step behind, so the test can show that it is cleared along with the rest.
        QVERIFY(document.undo());
        QVERIFY(!document.redoSteps.empty());
        const std::uint64_t revision = document.revision;

        Content huge = document.current;
        Annotation text = rectangleMark(10, 100);
        text.type = Tool::Text;
        text.style = defaultStyle(Tool::Text);
        text.text.assign(Document::kMaxHistoryBytes, 'a');
        huge.annotations.push_back(std::move(text));
        QVERIFY(document.commit(huge));
        QCOMPARE(document.revision, revision + 1);
        QCOMPARE(document.current.annotations.size(), std::size_t{4});
        QVERIFY(document.undoSteps.empty());
        QVERIFY(document.redoSteps.empty());
        QCOMPARE(document.historyBytes, std::size_t{0});
        QVERIFY(!document.undo());
    }

    void historyOfExactlyTheBoundStaysWhole() {
        // Pad a text mark until its one step is estimated at exactly the bound.
        Document document = captureWith({});
        Content padded = document.current;
        Annotation text = rectangleMark(1, 0);
        text.type = Tool::Text;
        text.style = defaultStyle(Tool::Text);
        padded.annotations.push_back(text);
        // What the step costs apart from its text. Capacity is subtracted because an empty string
        // can already have some, and the estimate includes it.
        const std::size_t overhead = Document::Change(document.current, padded).estimatedBytes() -
                                     padded.annotations[0].text.capacity();
        // With capacity equal to size, the length that was worked out is also what the estimate
        // counts. Moving the string afterwards hands over this buffer.
        std::string filler(Document::kMaxHistoryBytes - overhead, 'a');
        filler.shrink_to_fit();
        QCOMPARE(filler.capacity(), filler.size());
        padded.annotations[0].text = std::move(filler);
        QCOMPARE(Document::Change(document.current, padded).estimatedBytes(),
                 Document::kMaxHistoryBytes);
        QVERIFY(document.commit(padded));
        QCOMPARE(document.undoSteps.size(), std::size_t{1});
        QCOMPARE(document.historyBytes, Document::kMaxHistoryBytes);

        // One more byte of history drops that step.
        Content renumbered = document.current;
        renumbered.nextNumber = 2;
        QVERIFY(document.commit(renumbered));
        QCOMPARE(document.undoSteps.size(), std::size_t{1});
        QVERIFY(document.undoSteps[0].marks.empty());
        // The number-only step has no marks and costs just sizeof(Document::Change). Added to a
        // full total it exceeds the bound, so the older step goes and the new one, which fits by
        // itself, stays.
        QCOMPARE(document.historyBytes, sizeof(Document::Change));
    }

    // A saturated total no longer equals the sum of the steps, so subtracting dropped steps from
    // it would give a wrong figure. The total must be counted afresh from the steps.
    void saturatedHistoryBytesAreRecountedNotWrapped() {
        Document document = captureWith(threeMarks());
        for (int edit = 0; edit < 3; ++edit)
            QVERIFY(document.commit(nudged(document.current)));
        // Gives the next commit a redo step to drop, which is the first place where bytes are
        // subtracted.
        QVERIFY(document.undo());
        document.historyBytes = kSaturatedBytes;
        QVERIFY(document.commit(nudged(document.current)));
        QCOMPARE(document.historyBytes, sumOfStepBytes(document));

        // Trimming a saturated total recounts too, instead of leaving it short by one step.
        for (int edit = 0; edit < 46; ++edit)
            QVERIFY(document.commit(nudged(document.current)));
        QCOMPARE(document.undoSteps.size(), std::size_t{50});
        document.historyBytes = kSaturatedBytes;
        QVERIFY(document.commit(nudged(document.current)));
        QCOMPARE(document.undoSteps.size(), std::size_t{50});
        QCOMPARE(document.historyBytes, sumOfStepBytes(document));
    }

    void shortHistoryBytesDoNotWrap() {
        Document document = captureWith(threeMarks());
        QVERIFY(document.commit(nudged(document.current)));
        QVERIFY(document.undo());
        // The redo step about to be dropped is larger than this total. Plain unsigned subtraction
        // would wrap to a huge number and make the history look far over its bound; stopping at
        // zero leaves just the new step's bytes.
        document.historyBytes = 1;
        QVERIFY(document.commit(nudged(document.current)));
        QCOMPARE(document.historyBytes, document.undoSteps.back().estimatedBytes());
    }

    // applying() takes true to go forwards and false to go back, and checks the content against
    // the step instead of trusting it.
    void applyingChecksTheContentItIsGiven() {
        const Content before = contentWith(threeMarks());
        Content after = before;
        after.annotations[2] = after.annotations[2].moved(Point{0, 5});
        const Document::Change step(before, after);
        QVERIFY(sameContent(step.applying(before, true), after));
        QVERIFY(sameContent(step.applying(after, false), before));

        // The step refers to slot 2, but this content has one mark, so the call must throw instead
        // of reading past the end.
        const Content shorter = contentWith({rectangleMark(1, 0)});
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, step.applying(shorter, false));

        Document::Change broken = step;
        // The step still says that slot 2 was filled before, so going back needs the mark that is
        // now missing.
        broken.marks[0].before.reset();
        try {
            broken.applying(after, false);
            QFAIL("a missing annotation was not noticed");
        } catch (const std::logic_error& error) {
            // std::out_of_range derives from std::logic_error and would be caught here too. The
            // message shows that the missing mark was the cause.
            QCOMPARE(QString::fromUtf8(error.what()),
                     QStringLiteral("Missing annotation in document history"));
        }
    }

    // undo() must work out the earlier content before it changes any list, count or total, so that
    // an exception on the way leaves nothing half done.
    void failedUndoLeavesTheDocumentAsItWas() {
        Document document = captureWith(threeMarks());
        Content after = document.current;
        after.annotations[2] = after.annotations[2].moved(Point{0, 5});
        QVERIFY(document.commit(after));
        document.undoSteps.back().marks[0].before.reset();
        // Copied after the step is damaged, so the comparison covers the damaged step too and any
        // difference comes from undo().
        const Document before = document;
        QVERIFY_THROWS_EXCEPTION(std::logic_error, document.undo());
        QVERIFY(sameDocument(document, before));
    }
};

QTEST_APPLESS_MAIN(HistoryTest)
#include "tst_history.moc"
