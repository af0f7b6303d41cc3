/*
 * Drives applyDocumentEdit through commits, first selections, undo and redo, and pins the order of
 * its steps. The kind and the builder are checked first, then the admission hook is asked about an
 * estimate of memory, the builder runs, its content is measured against the promised bound, and
 * the accounting hook gets the bytes before and after. The document changes only once accounting
 * agrees. A refusal or an escaping exception must leave it as it was, so the tests keep a copy and
 * compare with sameDocument.
 */
#include "document/model.h"
#include "document_fixtures.h"

#include <QtTest>

#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

using namespace sorvani;
using namespace sorvani::testing;

namespace {

// Records every call and answers as told.
struct RecordingHooks {
    // The sizes passed to the admission hook, in call order. An empty list proves that an edit was
    // turned away before admission.
    std::vector<std::size_t> admitted;
    std::vector<std::pair<std::size_t, std::size_t>> accounted;
    // Both answers are read at the time of the call, so a test may change them after the hooks
    // have been made.
    bool admitAnswer = true;
    bool accountAnswer = true;

    EditAdmissionHook admit() {
        // The hook holds a pointer to this struct, so the struct must stay in place and outlive
        // the hook. The same goes for the accounting hook.
        return [this](std::size_t bytes) {
            admitted.push_back(bytes);
            return admitAnswer;
        };
    }
    EditAccountingHook account() {
        return [this](std::size_t before, std::size_t after) {
            accounted.emplace_back(before, after);
            return accountAnswer;
        };
    }
};

// The bound is given apart from the content, so a test can promise too much or too little. The
// counter behind builds must outlive the request.
EditRequest commitRequest(Content content, std::size_t bytes, int* builds = nullptr) {
    EditRequest request;
    request.kind = kEditCommit;
    request.bytes = bytes;
    request.build = [content = std::move(content), builds]() {
        if (builds)
            ++*builds;
        // The captured content is const inside the lambda, so this returns a copy and the same
        // request can be applied more than once.
        return content;
    };
    return request;
}

// A request whose bound is the built content's own estimate.
EditRequest exactRequest(const Content& content, int* builds = nullptr) {
    Content copy = content;
    // Measured on the copy, since the estimate follows capacities and a copy may have less spare
    // room than its source. It needs a statement of its own: as an argument beside std::move it
    // could be evaluated after the move.
    const std::size_t bytes = contentBytes(copy);
    return commitRequest(std::move(copy), bytes, builds);
}

// Undo and redo carry neither bound nor builder; their cost is worked out from the document alone.
EditRequest historyRequest(int kind) {
    EditRequest request;
    request.kind = kind;
    return request;
}

// The smallest change that counts as a mark change: the first mark goes one unit to the right. The
// content must have at least one mark.
Content nudged(const Content& content) {
    Content next = content;
    next.annotations[0] = next.annotations[0].moved(Point{1.0, 0.0});
    return next;
}

// Ends with two undo steps at revision 2: one from the fixture, which commits the marks, and one
// from the nudge. Later tests count on from these numbers.
Document twoStepDocument() {
    Document document = captureWith({rectangleMark(1, 0), rectangleMark(2, 30)});
    document.commit(nudged(document.current));
    return document;
}

enum class ThrowAt { Admission, Build, Accounting };

} // namespace

// Needed for the ThrowAt column of a data table. It has to stand outside the unnamed namespace,
// because the macro specializes a Qt template.
Q_DECLARE_METATYPE(ThrowAt)

class EditTest : public QObject {
    Q_OBJECT
private slots:
    void unknownKindCallsNoHook_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("4") << 4;
        QTest::newRow("-1") << -1;
    }
    void unknownKindCallsNoHook() {
        QFETCH(int, kind);
        Document document = twoStepDocument();
        const Document before = document;
        RecordingHooks hooks;
        // Apart from its kind the request is a valid commit, so the refusal can come from nothing
        // else.
        EditRequest request = exactRequest(nudged(document.current));
        request.kind = kind;
        QCOMPARE(applyDocumentEdit(document, request, hooks.admit(), hooks.account()),
                 EditResult::Refused);
        QVERIFY(hooks.admitted.empty());
        QVERIFY(hooks.accounted.empty());
        QVERIFY(sameDocument(document, before));
    }

    void emptyHistoryIsUnchangedWithoutHooks() {
        Document document = captureWith({});
        RecordingHooks hooks;
        QCOMPARE(
            applyDocumentEdit(document, historyRequest(kEditUndo), hooks.admit(), hooks.account()),
            EditResult::Unchanged);
        // With nothing to redo the answer is Unchanged even without hooks, so the empty history is
        // noticed before a missing hook would lead to a refusal.
        QCOMPARE(applyDocumentEdit(document, historyRequest(kEditRedo), {}, {}),
                 EditResult::Unchanged);
        QVERIFY(hooks.admitted.empty());
        QCOMPARE(document.revision, std::uint64_t{0});
    }

    void undoAndRedoAskSixteenTimesTheDocument() {
        Document document = captureWith({rectangleMark(1, 0)});
        RecordingHooks hooks;
        // Read before the undo, because moving a step between the histories may change the
        // estimate. The redo below takes its own reading for the same reason.
        const std::size_t undoBytes = document.estimatedBytes();
        QCOMPARE(
            applyDocumentEdit(document, historyRequest(kEditUndo), hooks.admit(), hooks.account()),
            EditResult::Applied);
        QCOMPARE(document.revision, std::uint64_t{2});
        const std::size_t redoBytes = document.estimatedBytes();
        QCOMPARE(
            applyDocumentEdit(document, historyRequest(kEditRedo), hooks.admit(), hooks.account()),
            EditResult::Applied);
        // History edits ask for 16 times the document plus 65536 bytes: a document estimated at
        // 1000 bytes would ask for 81536.
        QCOMPARE(hooks.admitted,
                 (std::vector<std::size_t>{16 * undoBytes + 65536, 16 * redoBytes + 65536}));
        QCOMPARE(hooks.accounted.size(), std::size_t{2});
        QCOMPARE(hooks.accounted[0].first, undoBytes);
        // Accounting gets the real estimates before and after the edit, not the generous figure
        // that admission was asked about.
        QCOMPARE(hooks.accounted[1], std::make_pair(redoBytes, document.estimatedBytes()));
        QCOMPARE(document.revision, std::uint64_t{3});
    }

    void commitAsksEightTimesBoundAndDocument() {
        Document document = twoStepDocument();
        const std::size_t documentBytes = document.estimatedBytes();
        RecordingHooks hooks;
        Content next = nudged(document.current);
        // The promised 1000 bytes must really cover the content, or the edit would be refused
        // after the build.
        QVERIFY(contentBytes(next) <= 1000);
        QCOMPARE(
            applyDocumentEdit(document, commitRequest(next, 1000), hooks.admit(), hooks.account()),
            EditResult::Applied);
        // Admission works from the promised bound, since the content is not built yet. With a
        // document of 2000 bytes it asks for 8 * 3000 + 65536 = 89536.
        QCOMPARE(hooks.admitted, (std::vector<std::size_t>{8 * (1000 + documentBytes) + 65536}));
        QCOMPARE(hooks.accounted.size(), std::size_t{1});
        QCOMPARE(hooks.accounted[0], std::make_pair(documentBytes, document.estimatedBytes()));
        QVERIFY(sameContent(document.current, next));
        QCOMPARE(document.revision, std::uint64_t{3});
    }

    void admissionSizeNeverOverflows() {
        Document document = twoStepDocument();
        const Document before = document;
        const std::size_t documentBytes = document.estimatedBytes();
        RecordingHooks hooks;
        // The hook says no, so a request that gets as far as admission is recorded and then stops
        // without building.
        hooks.admitAnswer = false;
        const Content next = nudged(document.current);

        // Here the sum of bound and document would already overflow.
        QCOMPARE(applyDocumentEdit(document, commitRequest(next, kSaturatedBytes), hooks.admit(),
                                   hooks.account()),
                 EditResult::Refused);
        // Here the sum is exactly 2^61 and fits, but 8 times that is 2^64, which would wrap to 0
        // and make a huge request look like 65536 bytes.
        QCOMPARE(applyDocumentEdit(document,
                                   commitRequest(next, (std::size_t{1} << 61) - documentBytes),
                                   hooks.admit(), hooks.account()),
                 EditResult::Refused);
        QVERIFY(hooks.admitted.empty());

        // The largest sum whose admission still fits in 64 bits reaches the hook.
        const std::size_t largestSum = (kSaturatedBytes - 65536) / 8;
        // One byte above the largest sum adds 8 to the admission size and takes it past
        // kSaturatedBytes, so the hook is not asked.
        QCOMPARE(applyDocumentEdit(document, commitRequest(next, largestSum + 1 - documentBytes),
                                   hooks.admit(), hooks.account()),
                 EditResult::Refused);
        QVERIFY(hooks.admitted.empty());
        // At the limit itself the hook is asked. The result is Refused as before, so only the
        // recorded size tells the two cases apart.
        QCOMPARE(applyDocumentEdit(document, commitRequest(next, largestSum - documentBytes),
                                   hooks.admit(), hooks.account()),
                 EditResult::Refused);
        QCOMPARE(hooks.admitted, (std::vector<std::size_t>{8 * largestSum + 65536}));
        QVERIFY(sameDocument(document, before));
    }

    void refusedAdmissionNeverBuilds() {
        Document document = twoStepDocument();
        const Document before = document;
        RecordingHooks hooks;
        hooks.admitAnswer = false;
        int builds = 0;
        QCOMPARE(applyDocumentEdit(document, exactRequest(nudged(document.current), &builds),
                                   hooks.admit(), hooks.account()),
                 EditResult::Refused);
        QCOMPARE(
            applyDocumentEdit(document, historyRequest(kEditUndo), hooks.admit(), hooks.account()),
            EditResult::Refused);
        // The builder is what uses the memory, so it must not run before admission agrees. The
        // undo has no builder, and for it the empty accounting list shows that it stopped early.
        QCOMPARE(builds, 0);
        QVERIFY(hooks.accounted.empty());
        QVERIFY(sameDocument(document, before));
    }

    void builtContentMustFitItsBound() {
        Document document = twoStepDocument();
        const Document before = document;
        RecordingHooks hooks;
        const Content next = nudged(document.current);
        int builds = 0;
        EditRequest tight = exactRequest(next, &builds);
        // The bound is now one byte less than the content needs. That cannot be known before the
        // build, which is why the builder runs once and accounting is not reached.
        --tight.bytes;
        QCOMPARE(applyDocumentEdit(document, tight, hooks.admit(), hooks.account()),
                 EditResult::Refused);
        QCOMPARE(builds, 1);
        QVERIFY(hooks.accounted.empty());
        QVERIFY(sameDocument(document, before));
        // The same content with its exact size goes through, so the bound is inclusive.
        QCOMPARE(applyDocumentEdit(document, exactRequest(next), hooks.admit(), hooks.account()),
                 EditResult::Applied);
    }

    void equalContentIsTestedAfterTheBound() {
        Document document = twoStepDocument();
        const Document before = document;
        RecordingHooks hooks;
        QCOMPARE(applyDocumentEdit(document, exactRequest(document.current), hooks.admit(),
                                   hooks.account()),
                 EditResult::Unchanged);
        // The content still equals the current one, but a broken bound is refused before equality
        // is looked at. Otherwise this would be Unchanged like the call above.
        EditRequest tight = exactRequest(document.current);
        --tight.bytes;
        QCOMPARE(applyDocumentEdit(document, tight, hooks.admit(), hooks.account()),
                 EditResult::Refused);
        QVERIFY(hooks.accounted.empty());
        QVERIFY(sameDocument(document, before));
    }

    void numberOnlyEditAddsAStepWithoutMarkChanges() {
        Document document = twoStepDocument();
        const std::size_t markChanges = document.markChanges;
        RecordingHooks hooks;
        Content renumbered = document.current;
        // Zero is a valid next number, so this is a real edit that touches no mark.
        renumbered.nextNumber = 0;
        QCOMPARE(
            applyDocumentEdit(document, exactRequest(renumbered), hooks.admit(), hooks.account()),
            EditResult::Applied);
        QCOMPARE(document.undoSteps.size(), std::size_t{3});
        // The step exists so that undo can restore the number, but it lists no marks and leaves
        // the count behind recoverable alone.
        QVERIFY(document.undoSteps.back().marks.empty());
        QCOMPARE(document.markChanges, markChanges);
    }

    void invalidBuiltContentIsRefused() {
        Document document = twoStepDocument();
        const Document before = document;
        RecordingHooks hooks;
        Content broken = document.current;
        // The bad value sits in the second mark and does not change the size, so the bound holds
        // and the refusal comes from the validity check.
        broken.annotations[1].points[0].y = std::numeric_limits<double>::quiet_NaN();
        QCOMPARE(applyDocumentEdit(document, exactRequest(broken), hooks.admit(), hooks.account()),
                 EditResult::Refused);
        QVERIFY(hooks.accounted.empty());
        QVERIFY(sameDocument(document, before));
    }

    void missingBuilderOrHookIsRefused() {
        Document document = twoStepDocument();
        const Document before = document;
        RecordingHooks hooks;
        EditRequest noBuilder;
        // A bound is set so that the lack of a builder is not hidden behind a zero size.
        noBuilder.bytes = 1000;
        QCOMPARE(applyDocumentEdit(document, noBuilder, hooks.admit(), hooks.account()),
                 EditResult::Refused);
        noBuilder.kind = kEditInitializeSelection;
        QCOMPARE(applyDocumentEdit(document, noBuilder, hooks.admit(), hooks.account()),
                 EditResult::Refused);
        QVERIFY(hooks.admitted.empty());

        const EditRequest next = exactRequest(nudged(document.current));
        // The request itself is good here, and one hook at a time is left out. Whether admission
        // is asked before a missing accounting hook is noticed is not pinned down.
        QCOMPARE(applyDocumentEdit(document, next, {}, hooks.account()), EditResult::Refused);
        QCOMPARE(applyDocumentEdit(document, next, hooks.admit(), {}), EditResult::Refused);
        QCOMPARE(applyDocumentEdit(document, historyRequest(kEditUndo), hooks.admit(), {}),
                 EditResult::Refused);
        QVERIFY(sameDocument(document, before));
    }

    void firstSelectionOnlyOnPristineCaptures() {
        Content first;
        first.selection = Rect{5, 5, 120, 80};
        // One request serves both documents, so the different results come from the documents and
        // not from the content.
        EditRequest request = exactRequest(first);
        request.kind = kEditInitializeSelection;
        RecordingHooks hooks;

        Document selected = twoStepDocument();
        const Document before = selected;
        QCOMPARE(applyDocumentEdit(selected, request, hooks.admit(), hooks.account()),
                 EditResult::Refused);
        QVERIFY(sameDocument(selected, before));

        Document pristine(Rect{0, 0, 0, 0}, Origin::ScreenCapture);
        const std::size_t documentBytes = pristine.estimatedBytes();
        QCOMPARE(applyDocumentEdit(pristine, request, hooks.admit(), hooks.account()),
                 EditResult::Applied);
        QCOMPARE(pristine.revision, std::uint64_t{1});
        QVERIFY(sameRect(pristine.current.selection, first.selection));
        QVERIFY(pristine.undoSteps.empty());
        // A first selection costs the same as a commit, 8 times bound and document plus 65536. The
        // last entry is taken because the earlier refused call may or may not have asked.
        QCOMPARE(hooks.admitted.back(), 8 * (request.bytes + documentBytes) + 65536);
    }

    void refusedAccountingLeavesTheDocument() {
        Document document = twoStepDocument();
        const Document before = document;
        RecordingHooks hooks;
        // Accounting is the last point at which an edit can be refused; by then the new state has
        // been worked out and must be dropped.
        hooks.accountAnswer = false;
        QCOMPARE(applyDocumentEdit(document, exactRequest(nudged(document.current)), hooks.admit(),
                                   hooks.account()),
                 EditResult::Refused);
        QCOMPARE(
            applyDocumentEdit(document, historyRequest(kEditUndo), hooks.admit(), hooks.account()),
            EditResult::Refused);
        // Two entries show that both the commit and the undo got as far as accounting, so neither
        // was refused for an earlier reason.
        QCOMPARE(hooks.accounted.size(), std::size_t{2});
        QVERIFY(sameDocument(document, before));
    }

    void exceptionsAreRefusedOrPassedOn_data() {
        QTest::addColumn<ThrowAt>("where");
        QTest::addColumn<int>("exception");
        QTest::addColumn<bool>("refused");
        const char* places[] = {"admission", "build", "accounting"};
        const ThrowAt at[] = {ThrowAt::Admission, ThrowAt::Build, ThrowAt::Accounting};
        const char* names[] = {"bad_alloc", "length_error", "runtime_error", "logic_error"};
        for (int place = 0; place < 3; ++place) {
            for (int exception = 0; exception < 4; ++exception) {
                // Three places and four exceptions give 12 rows. The first two exceptions mean
                // that memory or a length ran out and become a refusal; the other two point to a
                // failure in the caller's code and must reach the caller.
                QTest::addRow("%s, %s", places[place], names[exception])
                    << at[place] << exception << (exception < 2);
            }
        }
    }
    void exceptionsAreRefusedOrPassedOn() {
        QFETCH(ThrowAt, where);
        QFETCH(int, exception);
        QFETCH(bool, refused);
        const auto raise = [exception]() {
            switch (exception) {
            case 0:
                throw std::bad_alloc();
            case 1:
                throw std::length_error("too long");
            case 2:
                throw std::runtime_error("hook failed");
            default:
                throw std::logic_error("hook misused");
            }
        };
        Document document = twoStepDocument();
        const Document before = document;
        EditRequest request = exactRequest(nudged(document.current));
        EditAdmissionHook admit = [](std::size_t) { return true; };
        EditAccountingHook account = [](std::size_t, std::size_t) { return true; };
        // Just the hook or builder at the chosen place is replaced. The others agree, so the edit
        // gets as far as that place before it throws.
        if (where == ThrowAt::Admission)
            admit = [raise](std::size_t) -> bool {
                raise();
                return true;
            };
        if (where == ThrowAt::Build)
            request.build = [raise]() -> Content {
                raise();
                return {};
            };
        if (where == ThrowAt::Accounting)
            account = [raise](std::size_t, std::size_t) -> bool {
                raise();
                return true;
            };

        bool propagated = false;
        try {
            QCOMPARE(applyDocumentEdit(document, request, admit, account), EditResult::Refused);
        } catch (const std::exception&) {
            propagated = true;
        }
        // Needed in both directions: without it a row that expects the exception would also pass
        // on a plain Refused.
        QCOMPARE(propagated, !refused);
        QVERIFY(sameDocument(document, before));
    }

    void brokenHistoryPropagatesAndKeepsTheDocument() {
        Document document = twoStepDocument();
        // The last step is a nudge, so its mark has a state before and after. Without the one
        // before, undo has nothing to restore.
        document.undoSteps.back().marks[0].before.reset();
        // Copied after the damage, so the comparison below expects the broken step to be still
        // there and not repaired or removed.
        const Document before = document;
        RecordingHooks hooks;
        QVERIFY_THROWS_EXCEPTION(
            std::logic_error,
            applyDocumentEdit(document, historyRequest(kEditUndo), hooks.admit(), hooks.account()));
        // The exception leaves while the undo is being worked out, before accounting is asked.
        QVERIFY(hooks.accounted.empty());
        QVERIFY(sameDocument(document, before));
    }

    void fiftyOneEditsAndUndosStayRecoverable() {
        Document document = captureWith({});
        RecordingHooks hooks;
        Content content = contentWith({rectangleMark(1, 0)});
        for (int edit = 0; edit < 51; ++edit) {
            QCOMPARE(
                applyDocumentEdit(document, exactRequest(content), hooks.admit(), hooks.account()),
                EditResult::Applied);
            // Each round needs a new position, since content equal to the current one would be
            // Unchanged and add no step.
            content = nudged(content);
        }
        // The history keeps 50 steps, so the 51st edit pushed out the first. The count of mark
        // changes is not cut down with it and stays at 51.
        QCOMPARE(document.undoSteps.size(), std::size_t{50});
        QCOMPARE(document.markChanges, std::size_t{51});
        for (int undo = 0; undo < 50; ++undo) {
            QCOMPARE(applyDocumentEdit(document, historyRequest(kEditUndo), hooks.admit(),
                                       hooks.account()),
                     EditResult::Applied);
        }
        QCOMPARE(
            applyDocumentEdit(document, historyRequest(kEditUndo), hooks.admit(), hooks.account()),
            EditResult::Unchanged);
        // The first edit can no longer be undone, so its mark is still there.
        QCOMPARE(document.current.annotations.size(), std::size_t{1});
        // Each undo takes one off the count, and 51 - 50 leaves 1 for the edit that was pushed
        // out. That keeps the capture recoverable with an empty undo history.
        QCOMPARE(document.markChanges, std::size_t{1});
        QVERIFY(document.recoverable());
        // Undo raises the revision as well: 51 edits and 50 undos make 101.
        QCOMPARE(document.revision, std::uint64_t{101});
    }

    void growingOutputsEndInACleanRefusal() {
        // Every save of a changed content keeps a copy; under a fixed budget the edits are
        // refused at last, and nothing recorded so far is lost.
        Document document = captureWith({rectangleMark(1, 0)});
        const std::size_t budget = document.estimatedBytes() + 64 * 1024;
        // Admission agrees to everything, so the refusal that ends the loop has to come from the
        // accounting budget.
        const EditAdmissionHook admit = [](std::size_t) { return true; };
        const EditAccountingHook account = [budget](std::size_t, std::size_t after) {
            return after <= budget;
        };
        std::vector<Content> saved;
        std::optional<Document> beforeEdit;
        EditResult result = EditResult::Applied;
        // The limit of 10000 rounds keeps the test from running on if the budget were never
        // reached; the check for Refused would then fail.
        for (int save = 0; save < 10000 && result == EditResult::Applied; ++save) {
            document.recordOutput();
            saved.push_back(document.current);
            // Taken after the output is recorded and before the edit, so it is the exact state
            // that the refused edit must leave behind.
            beforeEdit = document;
            result =
                applyDocumentEdit(document, exactRequest(nudged(document.current)), admit, account);
        }
        QCOMPARE(result, EditResult::Refused);
        // More than 50 saves mean at least 50 edits on top of the fixture's own step, so the
        // history has also begun to drop old steps by now.
        QVERIFY(saved.size() > 50);
        QVERIFY(sameDocument(document, *beforeEdit));
        QCOMPARE(document.outputs.size(), saved.size());
        for (std::size_t index = 0; index < saved.size(); ++index)
            QVERIFY(sameContent(document.outputs[index], saved[index]));
        QVERIFY(sameContent(document.current, saved.back()));
        // The last save matches the current content, because the edit that followed it was
        // refused.
        QVERIFY(!document.pendingOutput());
        // The document starts at revision 1 and the last of the n rounds is refused, so n saves go
        // with n - 1 edits and end at revision n.
        QCOMPARE(document.revision, std::uint64_t{saved.size()});
        // The running total must agree with a fresh sum over the steps, also after old steps were
        // dropped and an edit was refused.
        QCOMPARE(document.historyBytes, sumOfStepBytes(document));
    }
};

QTEST_APPLESS_MAIN(EditTest)
#include "tst_edit.moc"
