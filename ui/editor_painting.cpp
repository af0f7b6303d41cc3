// How the editor draws itself: the frozen screen or the pinned image, the marks, the dimming
// and the capture's frame, handles, size label and hint pill.

#include "ui/editor.h"
#include "ui/editor_handles.h"

#include "document/renderer.h"
#include "document/saved_painter.h"
#include "platform/windows_pin_display.h"
#include "ui/design.h"

#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

namespace sorvani::ui {

namespace {

const QColor kDimming(15, 23, 19, 94);
const QColor kPanelBlack(0, 0, 0, 204);

QFont hintFont() {
    QFont font(QStringLiteral("Microsoft YaHei UI"));
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

void drawHandleDot(QPainter& painter, QPointF centre) {
    painter.drawEllipse(QRectF(centre.x() - 3.5, centre.y() - 3.5, 7, 7));
}

} // namespace

Content Editor::displayedContent() const {
    Content content = liveContent ? *liveContent : currentContent();
    if (editedTextId)
        std::erase_if(content.annotations,
                      [this](const Annotation& mark) { return mark.id == *editedTextId; });
    return content;
}

void Editor::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintCanvas(painter);
}

void Editor::paintCanvas(QPainter& painter) {
    std::optional<QElapsedTimer> timer;
    if (property("sorvaniReviewRenderTiming").toBool()) {
        timer.emplace();
        timer->start();
    }
    try {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const Content content = displayedContent();
        const QRectF frame = widgetRect(content.selection);
        const QRectF whole(0, 0, width(), height());
        const QImage& source = session->source;
        const bool previewUsable = !previewImage.isNull() && previewRevision &&
                                   *previewRevision == session->document->revision &&
                                   !liveContent && textInput.isNull();
        {
            rendering::SavedPainter saved(painter);
            if (capture) {
                painter.drawImage(whole, source);
            } else {
                QPainterPath rounded;
                rounded.addRoundedRect(whole, 8, 8, Qt::AbsoluteSize);
                painter.setClipPath(rounded);
                if (previewUsable) {
                    painter.drawImage(whole, previewImage);
                } else {
                    const double r = session->devicePixelRatio;
                    const Rect& s = content.selection;
                    painter.drawImage(whole, source, QRectF(s.x * r, s.y * r, s.width * r,
                                                            s.height * r));
                }
            }
            if (atLeastOneUnit(content.selection)) {
                if (previewUsable) {
                    if (capture)
                        painter.drawImage(frame, previewImage);
                } else {
                    rendering::SavedPainter live(painter);
                    const double r = session->devicePixelRatio;
                    if (capture) {
                        painter.scale(width() * r / std::max(1, source.width()),
                                      height() * r / std::max(1, source.height()));
                    } else {
                        const Rect& s = content.selection;
                        painter.scale(width() / s.width, height() / s.height);
                        painter.translate(-s.x, -s.y);
                    }
                    painter.setClipRect(rendering::rect(content.selection), Qt::IntersectClip);
                    if (!rendering::paintAnnotations(painter, source, content, r))
                        reportRenderFailure();
                }
            }
        }
        if (capture) {
            QPainterPath dim;
            dim.addRect(whole);
            if (atLeastOneUnit(content.selection) && !frame.isEmpty())
                dim.addRect(frame);
            else if (const QRectF offered = widgetRect(preselection); !offered.isEmpty())
                dim.addRect(offered);
            painter.fillPath(dim, kDimming);
            if (!frozen)
                paintCaptureControls(painter, content);
        }
        paintMarkSelection(painter, content);
    } catch (const std::bad_alloc&) {
        reportRenderFailure();
    } catch (const std::length_error&) {
        reportRenderFailure();
    }
    if (timer) {
        const long long spent = property("sorvaniReviewPaintNs").toLongLong();
        setProperty("sorvaniReviewPaintNs", spent + timer->nsecsElapsed());
    }
}

void Editor::paintMarkSelection(QPainter& painter, const Content& content) {
    if (!editing || frozen || !atLeastOneUnit(content.selection))
        return;
    rendering::SavedPainter saved(painter);
    painter.setClipRect(widgetRect(content.selection).adjusted(-7, -7, 7, 7));
    const QColor outline = rgba("#53651D");
    for (const Annotation& mark : content.annotations) {
        const bool selected = selectedId && mark.id == *selectedId;
        const bool hovered = hoverId && mark.id == *hoverId && mark.type != Tool::Pen;
        if (!selected && !hovered)
            continue;
        if (mark.type == Tool::Line || mark.type == Tool::Arrow) {
            if (mark.points.empty())
                continue;
            const Point ends[2] = {mark.points.front(), mark.points.back()};
            for (int end = 0; end < 2; ++end) {
                const QPointF centre = widgetPoint(ends[end]);
                if (hovered && hoverHandle == end) {
                    painter.setPen(Qt::NoPen);
                    painter.setBrush(rgba("#D8EB5555"));
                    painter.drawEllipse(QRectF(centre.x() - 6.5, centre.y() - 6.5, 13, 13));
                }
                painter.setPen(QPen(outline, 1));
                painter.setBrush(Qt::white);
                drawHandleDot(painter, centre);
            }
            continue;
        }
        const QRectF box = widgetRect(mark.bounds());
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(outline, 1, Qt::DashLine));
        painter.drawRect(box);
        painter.setPen(QPen(outline, 1));
        painter.setBrush(Qt::white);
        for (int handle = 0; handle < 8; ++handle)
            drawHandleDot(painter, handlePoint(box, handle));
    }
}

void Editor::paintCaptureControls(QPainter& painter, const Content& content) {
    const bool selected = hasSelection();
    const Rect shown = atLeastOneUnit(content.selection) ? content.selection : preselection;
    const QRectF box = widgetRect(shown);
    const QFont font = hintFont();
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    QString hint;
    if (!textInput.isNull())
        hint = QStringLiteral("Enter 换行 · 点击空白完成文字 · Esc 取消本次输入");
    else if (selected)
        hint = QStringLiteral("拖动边缘调整选区 · Enter 复制 · Esc 退出");
    else
        hint = QStringLiteral("单击选择窗口 · 拖动自定义区域");

    int topInset = 0;
    if (const QScreen* own = screen())
        topInset = std::max(0, own->availableGeometry().top() - mapToGlobal(QPoint(0, 0)).y());
    const double pillWidth = std::min(metrics.horizontalAdvance(hint) + 26 + (selected ? 0 : 66),
                                      width() - 16.0);
    const QRectF pill((width() - pillWidth) / 2, 12 + topInset, pillWidth, 34);

    if (!box.isEmpty()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(rgba("#4B5C3F"), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.drawRect(box.adjusted(-1.5, -1.5, 1.5, 1.5));
        painter.setPen(QPen(Qt::white, 1));
        painter.drawRect(box);
        painter.setBrush(rgba("#384C28"));
        for (int handle = 0; handle < 8; ++handle)
            drawHandleDot(painter, handlePoint(box, handle));

        const QSize pixels = rendering::selectionPixelSize(session->source, shown,
                                                           session->devicePixelRatio);
        const QString label = QStringLiteral("%1 × %2").arg(pixels.width()).arg(pixels.height());
        const double labelWidth = std::ceil(metrics.horizontalAdvance(label) + 12);
        const double labelHeight = 21;
        const double x = std::clamp(box.x(), 8.0, std::max(width() - labelWidth - 8, 8.0));
        const double sideY =
            std::clamp(box.center().y() - 10.5, 4.0, std::max(height() - 25.0, 4.0));
        const QPointF candidates[] = {
            {x, box.y() - 29},
            {x, box.y() + 12},
            {x, box.y() + box.height() + 10},
            {box.x() - labelWidth - 12, sideY},
            {box.x() + box.width() + 12, sideY},
        };
        const double top = 4 + topInset;
        const QRectF area(4, top, width() - 8, height() - 4 - top);
        QRectF placed(8, height() - 25, labelWidth, labelHeight);
        for (const QPointF& at : candidates) {
            const QRectF candidate(at, QSizeF(labelWidth, labelHeight));
            if (!area.contains(candidate) || candidate.intersects(pill))
                continue;
            bool onHandle = false;
            for (int handle = 0; handle < 8 && !onHandle; ++handle) {
                const QPointF h = handlePoint(box, handle);
                onHandle = candidate.intersects(QRectF(h.x() - 5, h.y() - 5, 10, 10));
            }
            if (!onHandle) {
                placed = candidate;
                break;
            }
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(kPanelBlack);
        painter.drawRoundedRect(placed, 4, 4);
        painter.setPen(Qt::white);
        painter.drawText(placed, Qt::AlignCenter, label);
    }

    painter.setPen(Qt::NoPen);
    painter.setBrush(kPanelBlack);
    painter.drawRoundedRect(pill, 9, 9);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(pill.x() + 13, pill.y(), pill.width() - 13 - (selected ? 13 : 79),
                            pill.height()),
                     Qt::AlignCenter, hint);

    exitButton = QRect();
    if (selected)
        return;
    const QRectF cap(pill.right() - 59, pill.top() + 8, 25, 18);
    painter.setPen(QPen(rgba("#FFFFFF40"), 1));
    painter.setBrush(rgba("#FFFFFF18"));
    painter.drawRoundedRect(cap, 2, 2);
    painter.setPen(Qt::white);
    painter.drawText(cap, Qt::AlignCenter, QStringLiteral("Esc"));
    exitButton = QRect(static_cast<int>(std::lround(pill.right() - 28)),
                       static_cast<int>(std::lround(pill.top() + 6)), 22, 22);
    icon(QStringLiteral("exit"), Qt::white, false).paint(&painter, exitButton.adjusted(4, 4, -4, -4));
    if (pointerInside && !busy)
        paintLoupe(painter);
}

void Editor::paintLoupe(QPainter&) {}

} // namespace sorvani::ui
