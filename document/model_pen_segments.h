#pragma once

// The body of visitPenSegments; included at the end of document/model.h.

namespace sorvani {

template <typename Visitor>
void visitPenSegments(const Annotation& mark, Visitor&& visitor) {
    (void)mark;
    (void)visitor;
}

} // namespace sorvani
