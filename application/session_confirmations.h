#pragma once

// The modal questions of a session: discarding a capture, quitting with unsaved settings and
// the two update questions. Each runs in a local event loop on the caller's stack.

#include "ui/dialog_kit.h"

#include <QColor>
#include <QRect>
#include <QString>

class QWidget;

namespace sorvani::application {

/// True only when the confirm button ended the dialog; Enter right away cancels.
bool confirmAction(QWidget* parent, const QString& objectName, const QString& title,
                   const QString& message, const QString& cancelText, const QString& confirmText,
                   ui::ActionRole confirmRole);

/// 2 save, 1 don't save, 0 cancel or any other way out.
int askUpdateSettings();

/// True when the user chose to discard the capture that cannot be kept.
bool confirmDiscardCapture(QWidget* parent, const QString& message);

/// True when the user agreed to restart the program for an update.
bool confirmRestartForUpdate(QWidget* parent);

/// The quit review centred in `area`: 2 discard and quit, 1 back to the settings, 0 back.
int askQuitWithUnsavedSettings(const QRect& area);

/// The border of a quit review button on `background`: the ink at alpha 38 over it, "#rrggbb".
QString quitButtonBorder(const QColor& background);

} // namespace sorvani::application
