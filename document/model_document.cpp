/*
 * Keeps the undo and redo history of one image and runs the transactions that change it. An edit
 * enters at applyDocumentEdit, which estimates the memory needed, asks the admission hook, runs
 * commit, undo, redo or initializeSelection on a copy, and swaps the copy in once the accounting
 * hook agrees. A commit stores the differing slots as a Change; undo and redo rebuild the content
 * from it and move it between the two stacks. historyBytes is the running total of both stacks, so
 * adding or dropping a step must adjust it, while moving one leaves it alone.
 */
#include "document/model.h"
#include "document/model_private.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace sorvani {

namespace {

// The byte helpers return std::uint64_t and the results land in std::size_t variables; a narrower
// size_t would cut off a saturated total, and the comparisons with kSaturatedBytes would fail.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t),
              "byte estimates assume a 64-bit size_t");

// Commit, undo and redo move steps and contents after the one step that may fail.
static_assert(std::is_nothrow_move_constructible_v<Document::Change> &&
              std::is_nothrow_move_assignable_v<Document::Change> &&
              std::is_nothrow_move_assignable_v<Content>);

constexpr std::size_t kPointBytes = 16;
constexpr std::uint64_t kAdmissionFactor = 8;
constexpr std::uint64_t kAdmissionReserve = 65536;
// The largest sum that can be multiplied by kAdmissionFactor without wrapping: 8 * (2^61 - 1) is
// 2^64 - 8. Changing the factor means changing this limit too.
constexpr std::uint64_t kLargestAdmissionSum = 2305843009213693951ULL; // 2^61 - 1

// Floors at zero, so a total smaller than what is taken off cannot wrap to a huge number. A
// saturated total may hide any amount; the history recounts its steps instead of using this.
std::size_t subtractResourceBytes(std::size_t total, std::size_t part) {
    return part >= total ? 0 : total - part;
}

// Exact comparison, id included, so marks that look alike but carry different ids count as
// different. A field added to Annotation must be added here too, or an edit to it alone would pass
// for no change and get no history step.
bool sameAnnotation(const Annotation& left, const Annotation& right) {
    return left.id == right.id && left.type == right.type && left.points == right.points &&
           left.style == right.style && left.text == right.text && left.number == right.number &&
           left.scale == right.scale && left.penFlags == right.penFlags;
}

// Equality of what a content looks like; the next marker number does not change the image.
bool sameImage(const Content& left, const Content& right) {
    if (left.selection != right.selection)
        return false;
    if (left.annotations.size() != right.annotations.size())
        return false;
    // Slots are compared in paint order, so the same marks stacked differently are a different
    // image.
    for (std::size_t index = 0; index < left.annotations.size(); ++index) {
        if (!sameAnnotation(left.annotations[index], right.annotations[index]))
            return false;
    }
    return true;
}

bool sameContent(const Content& left, const Content& right) {
    return sameImage(left, right) && left.nextNumber == right.nextNumber;
}

bool valid(const Content& content) {
    if (!content.selection.valid())
        return false;
    // The cast tests both ends at once: -1 becomes 4294967295 and fails, while 0 passes because it
    // marks used-up numbers.
    if (static_cast<unsigned>(content.nextNumber) > 999u)
        return false;
    for (const Annotation& annotation : content.annotations) {
        if (!sorvani::valid(annotation))
            return false;
    }
    return true;
}

// Counts capacity rather than size, because spare room is allocated too. With text capacity 15,
// 100 flags and room for 100 points this gives 16 + 100 + 1600 = 1716 bytes, the 16 including the
// string's terminator.
std::size_t annotationHeapBytes(const Annotation& annotation) {
    std::size_t bytes = addResourceBytes(annotation.text.capacity(), 1);
    bytes = addResourceBytes(bytes, annotation.penFlags.capacity());
    return addResourceBytes(bytes,
                            multiplyResourceBytes(annotation.points.capacity(), kPointBytes));
}

// Leaves out the Content record itself, since callers count that separately: contentBytes adds it,
// and Document::estimatedBytes has it inside sizeof(Document) or the capacity of outputs.
std::size_t contentHeapBytes(const Content& content) {
    std::size_t bytes = multiplyResourceBytes(content.annotations.capacity(), sizeof(Annotation));
    for (const Annotation& annotation : content.annotations)
        bytes = addResourceBytes(bytes, annotationHeapBytes(annotation));
    return bytes;
}

std::size_t stepsBytes(const std::vector<Document::Change>& steps) {
    std::size_t bytes = 0;
    for (const Document::Change& step : steps)
        bytes = addResourceBytes(bytes, step.estimatedBytes());
    return bytes;
}

// Slots in use are already covered by sizeof(Change) in each step's own estimate, so just the
// empty ones are added here.
std::size_t spareStepBytes(const std::vector<Document::Change>& steps) {
    return multiplyResourceBytes(steps.capacity() - steps.size(), sizeof(Document::Change));
}

} // namespace

std::size_t contentBytes(const Content& content) {
    return addResourceBytes(contentHeapBytes(content), sizeof(Content));
}

// ---------------------------------------------------------------------------------------------
// History steps

Document::Change::Change(const Content& before, const Content& after)
    : selectionBefore(before.selection)
    , selectionAfter(after.selection)
    , nextNumberBefore(before.nextNumber)
    , nextNumberAfter(after.nextNumber)
    , countBefore(before.annotations.size())
    , countAfter(after.annotations.size()) {
    // Slots are matched by position, not by id. Appending C to [A, B] stores one slot with an
    // after side only; deleting A from [A, B, C] stores three: A to B, B to C, and C to nothing.
    const std::size_t common = std::min(countBefore, countAfter);
    const std::size_t total = std::max(countBefore, countAfter);
    const auto differs = [&](std::size_t index) {
        return index >= common ||
               !sameAnnotation(before.annotations[index], after.annotations[index]);
    };
    // Count first so the list is allocated once and exactly.
    std::size_t changed = 0;
    for (std::size_t index = 0; index < total; ++index) {
        if (differs(index))
            ++changed;
    }
    marks.reserve(changed);
    for (std::size_t index = 0; index < total; ++index) {
        if (!differs(index))
            continue;
        MarkChange& mark = marks.emplace_back();
        mark.index = index;
        if (index < countBefore)
            mark.before = before.annotations[index];
        if (index < countAfter)
            mark.after = after.annotations[index];
    }
}

// `current` must be the content on the opposite side of the step, because unchanged slots are
// copied from it. The constructor stores marks in rising index order, so one cursor moving along
// with the index finds them; slots at or past `count` are left unvisited, which is how an added
// mark disappears on undo.
Content Document::Change::applying(const Content& current, bool forward) const {
    Content result;
    result.selection = forward ? selectionAfter : selectionBefore;
    result.nextNumber = forward ? nextNumberAfter : nextNumberBefore;
    const std::size_t count = forward ? countAfter : countBefore;
    result.annotations.reserve(count);
    auto cursor = marks.begin();
    for (std::size_t index = 0; index < count; ++index) {
        if (cursor != marks.end() && cursor->index == index) {
            const std::optional<Annotation>& side = forward ? cursor->after : cursor->before;
            // The constructor fills the side of each slot below that side's count, so an empty one
            // here means the step was altered afterwards.
            if (!side)
                throw std::logic_error("Missing annotation in document history");
            result.annotations.push_back(*side);
            ++cursor;
        } else {
            result.annotations.push_back(current.annotations.at(index));
        }
    }
    return result;
}

// sizeof(MarkChange) already holds both optional annotations inline, so only their heap memory is
// added per mark.
std::size_t Document::Change::estimatedBytes() const {
    std::size_t bytes = addResourceBytes(
        sizeof(Change), multiplyResourceBytes(marks.capacity(), sizeof(MarkChange)));
    for (const MarkChange& mark : marks) {
        if (mark.before)
            bytes = addResourceBytes(bytes, annotationHeapBytes(*mark.before));
        if (mark.after)
            bytes = addResourceBytes(bytes, annotationHeapBytes(*mark.after));
    }
    return bytes;
}

bool Document::commit(Content content) {
    if (!valid(content) || sameContent(content, current))
        return false;
    // The step reads both contents, and its size and mark count are needed later, so these are
    // taken before anything is moved or cleared.
    Change step(current, content);
    const std::size_t stepBytes = step.estimatedBytes();
    const bool changesMarks = !step.marks.empty();
    const std::size_t redoBytes = stepsBytes(redoSteps);
    // Nothing below this append can fail, so a failure leaves the document as it was.
    undoSteps.push_back(std::move(step));
    current = std::move(content);
    redoSteps.clear();
    // The new step invalidates the redo stack, so its bytes come off the total. With 1000 bytes of
    // history, 300 of them redo, and a step of 200, the total becomes 900.
    if (historyBytes == kSaturatedBytes)
        historyBytes = stepsBytes(undoSteps);
    else
        historyBytes = addResourceBytes(subtractResourceBytes(historyBytes, redoBytes), stepBytes);
    if (changesMarks)
        ++markChanges;
    ++revision;
    // Oldest first. A dropped step stays applied, so markChanges keeps counting it.
    while (!undoSteps.empty() &&
           (undoSteps.size() > kMaxHistorySteps || historyBytes > kMaxHistoryBytes)) {
        // Measured before the erase destroys the step. A single step larger than kMaxHistoryBytes
        // is dropped as well: the edit stays applied, but nothing is left to undo.
        const std::size_t oldestBytes = undoSteps.front().estimatedBytes();
        undoSteps.erase(undoSteps.begin());
        if (historyBytes == kSaturatedBytes)
            historyBytes = stepsBytes(undoSteps);
        else
            historyBytes = subtractResourceBytes(historyBytes, oldestBytes);
    }
    return true;
}

// The restored content is built and the step appended to the redo stack before `current` changes,
// so an exception from either leaves the document unchanged. historyBytes stays put because the
// step merely changes stacks.
bool Document::undo() {
    if (undoSteps.empty())
        return false;
    Content restored = undoSteps.back().applying(current, false);
    // Read before the move below, which leaves the step's mark list empty.
    const bool changesMarks = !undoSteps.back().marks.empty();
    redoSteps.push_back(std::move(undoSteps.back()));
    undoSteps.pop_back();
    current = std::move(restored);
    if (changesMarks && markChanges > 0)
        --markChanges;
    // The revision rises on undo as well, so it tells that something changed and does not identify
    // a state.
    ++revision;
    return true;
}

// Mirror of undo. No trimming is needed: the step came from the undo stack, so neither the total
// number of steps nor their bytes grow.
bool Document::redo() {
    if (redoSteps.empty())
        return false;
    Content restored = redoSteps.back().applying(current, true);
    const bool changesMarks = !redoSteps.back().marks.empty();
    undoSteps.push_back(std::move(redoSteps.back()));
    redoSteps.pop_back();
    current = std::move(restored);
    if (changesMarks)
        ++markChanges;
    ++revision;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Content and document

Document::Document(Rect selection, Origin origin)
    : origin(origin) {
    // An empty rectangle is accepted here, which lets a screen capture start without a selection
    // and receive it later through initializeSelection.
    if (!selection.valid())
        throw std::invalid_argument("Invalid document selection");
    if (static_cast<unsigned>(origin) > 2u)
        throw std::invalid_argument("Invalid document origin");
    current.selection = selection;
    current.nextNumber = 1;
    // An opened file already exists on disk as it is.
    if (origin == Origin::ImageFile)
        outputs.push_back(current);
}

// The members own their data by value, so a copy shares nothing with its source; applyDocumentEdit
// depends on this for its working copy.
Document::~Document() = default;
Document::Document(const Document& other) = default;
Document::Document(Document&& other) noexcept = default;
Document& Document::operator=(const Document& other) = default;
Document& Document::operator=(Document&& other) noexcept = default;

// Has to exchange every member. One left out would keep its old value in the document after a
// successful edit.
void Document::swap(Document& other) noexcept {
    using std::swap;
    swap(current, other.current);
    swap(origin, other.origin);
    swap(undoSteps, other.undoSteps);
    swap(redoSteps, other.redoSteps);
    swap(outputs, other.outputs);
    swap(historyBytes, other.historyBytes);
    swap(markChanges, other.markChanges);
    swap(revision, other.revision);
}

// Sets the first selection of a screen capture, once: the revision it raises makes a second call
// fail. It records no undo step, so the selection cannot be undone back to empty.
bool Document::initializeSelection(Content content) {
    const bool selected = current.selection.width > 0.0 && current.selection.height > 0.0;
    const bool pristine = origin == Origin::ScreenCapture && revision == 0 && undoSteps.empty() &&
                          redoSteps.empty() && outputs.empty() && current.annotations.empty() &&
                          markChanges == 0 && !selected;
    if (!pristine || !valid(content))
        return false;
    // Stricter than valid(), which accepts zero extents: the area must be at least 1 by 1.
    if (!(content.selection.width >= 1.0) || !(content.selection.height >= 1.0))
        return false;
    if (!content.annotations.empty() || content.nextNumber != current.nextNumber)
        return false;
    current.selection = content.selection;
    current.annotations = std::move(content.annotations);
    ++revision;
    return true;
}

// Keeps one copy per distinct image, so writing the same state out twice stores nothing new.
void Document::recordOutput() {
    for (const Content& output : outputs) {
        if (sameImage(output, current))
            return;
    }
    outputs.push_back(current);
}

// Looks through all recorded outputs, not just the latest: after an output, adding a mark makes
// the document pending, and undoing that mark clears it again.
bool Document::pendingOutput() const {
    if (!(current.selection.width > 0.0) || !(current.selection.height > 0.0))
        return false;
    return std::none_of(outputs.begin(), outputs.end(),
                        [this](const Content& output) { return sameImage(output, current); });
}

// markChanges is a net count, so committing a mark and undoing it brings it back to 0 and the
// capture is no longer recoverable.
bool Document::recoverable() const {
    return origin == Origin::ScreenCapture && current.selection.width > 0.0 &&
           current.selection.height > 0.0 && markChanges != 0;
}

std::size_t Document::estimatedBytes() const {
    std::size_t bytes = addResourceBytes(contentHeapBytes(current), sizeof(Document));
    bytes = addResourceBytes(bytes, historyBytes);
    bytes = addResourceBytes(bytes, spareStepBytes(undoSteps));
    bytes = addResourceBytes(bytes, spareStepBytes(redoSteps));
    bytes = addResourceBytes(bytes, multiplyResourceBytes(outputs.capacity(), sizeof(Content)));
    for (const Content& output : outputs)
        bytes = addResourceBytes(bytes, contentHeapBytes(output));
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// Edit transactions

EditResult applyDocumentEdit(Document& document, const EditRequest& request,
                             const EditAdmissionHook& admit, const EditAccountingHook& account) {
    const bool historyKind = request.kind == kEditUndo || request.kind == kEditRedo;
    const bool contentKind =
        request.kind == kEditCommit || request.kind == kEditInitializeSelection;
    if (!historyKind && !contentKind)
        return EditResult::Refused;

    std::size_t documentBytes = 0;
    std::uint64_t sum = 0;
    if (historyKind) {
        const auto& steps = request.kind == kEditUndo ? document.undoSteps : document.redoSteps;
        if (steps.empty())
            return EditResult::Unchanged;
        documentBytes = document.estimatedBytes();
        if (documentBytes > kSaturatedBytes / 2)
            return EditResult::Refused;
        // One document size for the working copy and one for the restored content, whose slots
        // come from what the document already holds.
        sum = 2 * static_cast<std::uint64_t>(documentBytes);
    } else {
        if (!request.build)
            return EditResult::Refused;
        documentBytes = document.estimatedBytes();
        // Written as a subtraction because adding first could wrap around to a small sum.
        if (request.bytes > kSaturatedBytes - documentBytes)
            return EditResult::Refused;
        sum = static_cast<std::uint64_t>(request.bytes) + documentBytes;
    }

    // The transaction holds a copy of the document and the built content at once, and the
    // containers that hold them may be over-allocated while they grow.
    std::uint64_t asked = kAdmissionReserve;
    if (sum != 0) {
        if (sum > kLargestAdmissionSum ||
            kAdmissionFactor * sum > kSaturatedBytes - kAdmissionReserve)
            return EditResult::Refused;
        // For a document of 100000 bytes and a content bound of 20000 this asks for 8 * 120000 +
        // 65536 = 1025536 bytes.
        asked = kAdmissionFactor * sum + kAdmissionReserve;
    }

    // Out of memory anywhere in here is a refusal; the document is touched only by the final
    // swap, so every early return leaves it exactly as it was.
    try {
        // Asked before the copy is made, so a refusal costs no large allocation. A missing hook
        // counts as a refusal.
        if (!admit || !admit(asked))
            return EditResult::Refused;
        Document working(document);
        if (contentKind) {
            Content built = request.build();
            // The admitted amount was worked out from request.bytes, so a content larger than its
            // promised bound is turned away.
            if (contentBytes(built) > request.bytes)
                return EditResult::Refused;
            if (request.kind == kEditCommit) {
                // commit returns false both for an equal content and for an invalid one; testing
                // equality first lets the two give different results.
                if (sameContent(built, document.current))
                    return EditResult::Unchanged;
                if (!working.commit(std::move(built)))
                    return EditResult::Refused;
            } else if (!working.initializeSelection(std::move(built))) {
                return EditResult::Refused;
            }
        } else {
            const bool moved = request.kind == kEditUndo ? working.undo() : working.redo();
            if (!moved)
                return EditResult::Unchanged;
        }
        // Comes last because the swap after it cannot throw: once the hook accepts the new size,
        // the edit does take effect.
        if (!account || !account(documentBytes, working.estimatedBytes()))
            return EditResult::Refused;
        document.swap(working);
        return EditResult::Applied;
    } catch (const std::bad_alloc&) {
        return EditResult::Refused;
    } catch (const std::length_error&) {
        // Containers throw this when asked for more than their maximum size. Other exceptions,
        // such as one thrown by `build`, pass to the caller with the document still unchanged.
        return EditResult::Refused;
    }
}

} // namespace sorvani
