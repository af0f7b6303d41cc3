/*
 * Builds small documents and compares them field by field. The comparisons nest: a document is
 * compared through its current content, outputs and history steps, those through their marks, and
 * marks through their points. Each stops at the first difference, and lists are compared for
 * length before a loop indexes both sides with one counter. Coordinates and sizes must match
 * exactly, with no tolerance, which suits values that are copied or restored rather than
 * recomputed.
 */
#pragma once

// Small marks, contents and a deep comparison of documents, shared by the document tests.

#include "document/model.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace sorvani::testing {

// The box is always 10 by 10 from (x, y): x = 20 gives the corners (20, 0) and (30, 10). The
// caller picks the id, and nothing here keeps ids apart.
inline Annotation rectangleMark(std::uint64_t id, double x, double y = 0.0) {
    Annotation mark;
    mark.id = id;
    mark.type = Tool::Rectangle;
    mark.points = {Point{x, y}, Point{x + 10.0, y + 10.0}};
    mark.style = defaultStyle(Tool::Rectangle);
    mark.scale = 1.0;
    return mark;
}

// The selection is the one captureWith starts its document with, so committing this content there
// leaves the selection unchanged.
inline Content contentWith(std::vector<Annotation> marks, int nextNumber = 1) {
    Content content;
    content.selection = Rect{0.0, 0.0, 200.0, 100.0};
    content.annotations = std::move(marks);
    content.nextNumber = nextNumber;
    return content;
}

// A NaN coordinate equals nothing, so a point holding one differs even from itself.
inline bool samePoint(Point left, Point right) {
    return left.x == right.x && left.y == right.y;
}

inline bool sameRect(const Rect& left, const Rect& right) {
    return left.x == right.x && left.y == right.y && left.width == right.width &&
           left.height == right.height;
}

inline bool sameMark(const Annotation& left, const Annotation& right) {
    if (left.points.size() != right.points.size())
        return false;
    for (std::size_t index = 0; index < left.points.size(); ++index) {
        if (!samePoint(left.points[index], right.points[index]))
            return false;
    }
    return left.id == right.id && left.type == right.type && left.style == right.style &&
           left.text == right.text && left.number == right.number && left.scale == right.scale &&
           left.penFlags == right.penFlags;
}

inline bool sameOptionalMark(const std::optional<Annotation>& left,
                             const std::optional<Annotation>& right) {
    if (left.has_value() != right.has_value())
        return false;
    // Both sides are known to be alike here, so an empty left means two empty sides, which count
    // as equal; otherwise both can be dereferenced.
    return !left || sameMark(*left, *right);
}

inline bool sameContent(const Content& left, const Content& right) {
    if (!sameRect(left.selection, right.selection) || left.nextNumber != right.nextNumber ||
        left.annotations.size() != right.annotations.size())
        return false;
    for (std::size_t index = 0; index < left.annotations.size(); ++index) {
        if (!sameMark(left.annotations[index], right.annotations[index]))
            return false;
    }
    return true;
}

inline bool sameStep(const Document::Change& left, const Document::Change& right) {
    if (!sameRect(left.selectionBefore, right.selectionBefore) ||
        !sameRect(left.selectionAfter, right.selectionAfter) ||
        left.nextNumberBefore != right.nextNumberBefore ||
        left.nextNumberAfter != right.nextNumberAfter || left.countBefore != right.countBefore ||
        left.countAfter != right.countAfter || left.marks.size() != right.marks.size())
        return false;
    for (std::size_t index = 0; index < left.marks.size(); ++index) {
        const Document::MarkChange& a = left.marks[index];
        const Document::MarkChange& b = right.marks[index];
        // The position counts too: the same mark changed at another index is a different step.
        if (a.index != b.index || !sameOptionalMark(a.before, b.before) ||
            !sameOptionalMark(a.after, b.after))
            return false;
    }
    return true;
}

inline bool sameSteps(const std::vector<Document::Change>& left,
                      const std::vector<Document::Change>& right) {
    if (left.size() != right.size())
        return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
        if (!sameStep(left[index], right[index]))
            return false;
    }
    return true;
}

// Every field, deeply: what "the document is unchanged" means.
inline bool sameDocument(const Document& left, const Document& right) {
    if (!sameContent(left.current, right.current) || left.origin != right.origin ||
        !sameSteps(left.undoSteps, right.undoSteps) ||
        !sameSteps(left.redoSteps, right.redoSteps) ||
        left.outputs.size() != right.outputs.size() || left.historyBytes != right.historyBytes ||
        left.markChanges != right.markChanges || left.revision != right.revision)
        return false;
    for (std::size_t index = 0; index < left.outputs.size(); ++index) {
        if (!sameContent(left.outputs[index], right.outputs[index]))
            return false;
    }
    return true;
}

// Adds up the undo and redo steps afresh, so the result can be held against the total a document
// keeps in historyBytes. A step counts the same in either list.
inline std::size_t sumOfStepBytes(const Document& document) {
    std::size_t bytes = 0;
    for (const Document::Change& step : document.undoSteps)
        bytes = addResourceBytes(bytes, step.estimatedBytes());
    for (const Document::Change& step : document.redoSteps)
        bytes = addResourceBytes(bytes, step.estimatedBytes());
    return bytes;
}

// A selected capture document holding `marks`, committed as one step.
inline Document captureWith(std::vector<Annotation> marks) {
    Document document(Rect{0.0, 0.0, 200.0, 100.0}, Origin::ScreenCapture);
    // Without marks nothing is committed, and the document stays as constructed.
    if (!marks.empty())
        document.commit(contentWith(std::move(marks)));
    return document;
}

} // namespace sorvani::testing
