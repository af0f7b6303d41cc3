#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorvani {

// ---------------------------------------------------------------------------------------------
// Value types and byte accounting

struct Point {
    double x = 0.0;
    double y = 0.0;

    friend bool operator==(const Point&, const Point&) = default;
};

// Covers x..x+width by y..y+height; extents may be negative while a gesture draws it.
struct Rect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;

    Rect normalized() const;
    // All parts and both far edges finite, extents not negative.
    bool valid() const;
    // Inclusive on all four edges; false for an invalid rectangle.
    bool contains(Point point) const;

    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Color {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
    double a = 1.0;

    friend bool operator==(const Color&, const Color&) = default;
};

enum class Tool : int {
    None = 0,
    Rectangle = 1,
    Ellipse = 2,
    Line = 3,
    Arrow = 4,
    Highlighter = 5,
    Pen = 6,
    Text = 7,
    Mosaic = 8,
    NumberedMarker = 9,
};

struct Style {
    Color color;
    double width = 3.0;
    double opacity = 0.5;
    double textSize = 28.0;
    double mosaicCell = 16.0;
    std::optional<Color> background;

    bool operator==(const Style& other) const;
};

enum class Origin : int {
    ScreenCapture = 0,
    ClipboardImage = 1,
    ImageFile = 2,
};

// Byte estimates saturate here: a saturated estimate exceeds every budget.
inline constexpr std::uint64_t kSaturatedBytes = UINT64_MAX;

Style defaultStyle(Tool tool);
bool usesStrokeWidth(Tool tool);
std::uint64_t addResourceBytes(std::uint64_t a, std::uint64_t b);
std::uint64_t multiplyResourceBytes(std::uint64_t a, std::uint64_t b);

// ---------------------------------------------------------------------------------------------
// Annotation geometry

struct ArrowHead {
    Point wing1;
    Point tip;
    Point wing2;
};

struct AnchoredScale {
    double anchorX = 0.0;
    double anchorY = 0.0;
    double fractionX = 0.0;
    double fractionY = 0.0;
    double scale = 1.0;
    bool valid = false;

    // The box of the given size that keeps the anchor at its fractional position.
    Rect bounds(double width, double height) const;
};

struct Annotation {
    std::uint64_t id = 0;
    Tool type = Tool::None;
    std::vector<Point> points;
    Style style;
    std::string text;
    int number = 0;
    double scale = 1.0;
    std::vector<std::uint8_t> penFlags;

    // Stroke width in document units for the stroke tools, the style's width otherwise.
    double effectiveWidth() const;
    bool strokeValid() const;
    std::optional<ArrowHead> arrowHead() const;
    // The box of the geometry (for a pen, of its smoothed stroke); {NaN, 0, 0, 0} for a
    // non-finite point.
    Rect bounds() const;
    // The box of the painted ink: bounds plus the arrow head and half the stroke width.
    Rect inkBounds() const;
    // Whether the point picks the mark; tolerance in document units.
    bool hitTest(Point point, double tolerance) const;
    Annotation moved(Point offset) const;
};

// Resize about the handle opposite `handle` (0 top-left, clockwise to 7 left middle).
AnchoredScale anchoredScale(const Rect& box, int handle, Point pointer);

// ---------------------------------------------------------------------------------------------
// Pen strokes and sampling

struct PenSegment {
    bool quadratic = false;
    Point from;
    Point control;
    Point to;
};

struct PenCornerTransition {
    Point entry;
    Point exit;
};

struct RoundedPenTurn {
    std::size_t entryIndex = 0;
    std::size_t exitIndex = 0;
    Point entry;
    Point apex;
    Point exit;
};

bool isPenCorner(Point a, Point b, Point c);
std::optional<PenCornerTransition> penCornerTransition(const Annotation& mark, std::size_t index);
std::optional<RoundedPenTurn> nextRoundedPenTurn(const Annotation& mark, std::size_t from);

// Calls visitor(const PenSegment&) once per piece of the smoothed stroke, in order.
template <typename Visitor>
void visitPenSegments(const Annotation& mark, Visitor&& visitor);

// Adds one pointer sample to a pen mark and updates the corner flags near the end of the
// stroke. False when refused, and the mark is then unchanged.
bool appendPenSample(Annotation& mark, Point sample);

// ---------------------------------------------------------------------------------------------
// Content and document

// What an annotated image shows: the selected area, the marks in paint order (the last on top)
// and the number the next numbered marker gets (1 to 999; 0 once the numbers are used up).
struct Content {
    Rect selection;
    std::vector<Annotation> annotations;
    int nextNumber = 1;
};

// Estimated bytes of a content: its record plus everything its containers have allocated.
std::size_t contentBytes(const Content& content);

// One captured or imported image with its bounded undo and redo history. Change it only
// through applyDocumentEdit, which works on a copy and swaps it in.
class Document {
public:
    struct MarkChange {
        std::size_t index = 0;
        std::optional<Annotation> before;
        std::optional<Annotation> after;
        // Members are destroyed in reverse order, so `after` is released before `before`.
    };

    // The difference between two contents, matched slot by slot by position.
    struct Change {
        Rect selectionBefore;
        Rect selectionAfter;
        int nextNumberBefore = 1;
        int nextNumberAfter = 1;
        std::size_t countBefore = 0;
        std::size_t countAfter = 0;
        std::vector<MarkChange> marks;

        Change(const Content& before, const Content& after);

        // The content on the step's after side (forward) or before side, built from `current`
        // and the slots the step holds.
        Content applying(const Content& current, bool forward) const;
        std::size_t estimatedBytes() const;
    };

    static constexpr std::size_t kMaxHistorySteps = 50;
    static constexpr std::size_t kMaxHistoryBytes = 67108864;

    Document(Rect selection, Origin origin);
    ~Document();
    Document(const Document& other);
    Document(Document&& other) noexcept;
    Document& operator=(const Document& other);
    Document& operator=(Document&& other) noexcept;

    void swap(Document& other) noexcept;

    bool initializeSelection(Content content);
    void recordOutput();
    bool pendingOutput() const;
    bool recoverable() const;
    std::size_t estimatedBytes() const;

    bool commit(Content content);
    bool undo();
    bool redo();

    Content current;
    Origin origin = Origin::ScreenCapture;
    std::vector<Change> undoSteps;
    std::vector<Change> redoSteps;
    std::vector<Content> outputs;
    std::size_t historyBytes = 0;
    std::size_t markChanges = 0;
    std::uint64_t revision = 0;
};

// Kinds of EditRequest.
inline constexpr int kEditCommit = 0;
inline constexpr int kEditUndo = 1;
inline constexpr int kEditRedo = 2;
inline constexpr int kEditInitializeSelection = 3;

struct EditRequest {
    int kind = kEditCommit;
    // Upper bound of contentBytes of what `build` returns (kinds 0 and 3).
    std::size_t bytes = 0;
    std::function<Content()> build;
};

enum class EditResult : int {
    Applied = 0,
    Unchanged = 1,
    Refused = 2,
};

// Admission: may the transaction use this many transient bytes? Accounting: is the document's
// new size (before, after) acceptable? Either may refuse; then the document stays as it was.
using EditAdmissionHook = std::function<bool(std::size_t)>;
using EditAccountingHook = std::function<bool(std::size_t, std::size_t)>;

EditResult applyDocumentEdit(Document& document, const EditRequest& request,
                             const EditAdmissionHook& admit, const EditAccountingHook& account);

} // namespace sorvani

// Template bodies follow the declarations they need.
#include "document/model_pen_segments.h"
