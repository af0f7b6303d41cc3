#pragma once

// Classes private to the session questions, declared here so tests can reach them.

#include "ui/dialog_kit.h"

#include <QColor>
#include <QDialog>
#include <QLabel>
#include <QScrollArea>

class QHBoxLayout;

namespace sorvani::application::detail {

/// A message over a footer of buttons, each ending the dialog with its own code.
class ConfirmationDialog : public QDialog {
    Q_OBJECT
public:
    ConfirmationDialog(const QString& title, const QString& message, QWidget* parent);
    ~ConfirmationDialog() override;

    ui::DialogActionButton* addAction(const QString& text, int resultCode, ui::ActionRole role);

private:
    QHBoxLayout* footer = nullptr;
};

/// A label whose lines all take exactly `lineHeight`, a line feed breaking without a new
/// paragraph.
class QuitReviewLabel : public QLabel {
    Q_OBJECT
public:
    QuitReviewLabel(const QString& text, double lineHeight, const QColor& colour, bool topAligned,
                    QWidget* parent);
    ~QuitReviewLabel() override;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

    /// The text laid out at `width`: its height and each line's top.
    int textHeight(int width, std::vector<double>* lineTops = nullptr) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double lineHeight;
    QColor colour;
    bool topAligned;
};

/// A scroll area whose height follows its content's height for a width.
class QuitReviewScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit QuitReviewScrollArea(QWidget* parent);
    ~QuitReviewScrollArea() override;

    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;
};

} // namespace sorvani::application::detail
