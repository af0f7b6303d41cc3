#pragma once

// The utility windows and the kit they are built from: the common style sheet, placement and
// layout helpers, the toast and the quit review frame.

#include "application/runtime_identity.h"
#include "application/update_service.h"
#include "ui/dialog_kit.h"

#include <QDialog>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

#include "application/settings_transaction.h"

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace sorvani::application {

namespace detail {
class ActionFocusRing;
class ProgressGlyph;
class QuitBackdrop;
class QuitShadow;
class UpdateBodyLabel;
} // namespace detail

/// The sheet of the settings, about and update windows: font and ink, window backgrounds, the
/// dialog buttons and the settings controls.
extern const QString utilityStyle;

/// Caps the window's height to the available area of the screen under the cursor (less 72, at
/// least 180), gives it `height` or that cap, and centres it there.
void centerWindow(QWidget* window, int height);

/// A word-wrapped plain-text label in the interface font; `colour` is "#rrggbb".
QLabel* label(const QString& text, int pixelSize, QWidget* parent, const char* colour, bool bold);

/// A titled white group of settings rows, appended to `layout`.
QFrame* group(QVBoxLayout* layout, const QString& title);

/// Appends one settings row (title, description, control and optional status) to a group.
void row(QFrame* group, const QString& title, const QString& description, QWidget* control,
         bool tall, bool tightBottom, QLabel* status = nullptr);

namespace detail {
class SettingsComboBox;
class ShortcutRecorder;
class Toggle;
} // namespace detail

/// The one window in which the user edits the settings. It edits a copy of a draft and hands the
/// edited draft to `onSave`; it writes and checks nothing itself. Deleted when closed.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    /// `storeDistribution` selects the Store rows (no update toggle).
    SettingsWindow(const SettingsDraft& draft, QWidget* parent = nullptr,
                   bool storeDistribution = microsoftStoreDistribution());
    ~SettingsWindow() override;

    /// The draft and an error text to fill; true when the draft was applied.
    std::function<bool(const SettingsDraft&, QString*)> onSave;

    /// Shows the window, raises it when it was already shown, and activates it.
    void present();
    /// The baseline with the values of the controls.
    SettingsDraft draft() const;
    bool modified() const;
    /// Hands the draft to `onSave`; on success it becomes the baseline. False without a hook.
    bool saveChanges(QString* error);
    void setError(const QString& text);
    void setShortcutRegistrationFailures(bool capture, bool pin);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void fitContentHeight();
    void activateFolder(int index);

    SettingsDraft baseline;
    detail::ShortcutRecorder* captureRecorder = nullptr;
    detail::ShortcutRecorder* pinRecorder = nullptr;
    QLabel* captureError = nullptr;
    QLabel* pinError = nullptr;
    detail::SettingsComboBox* appearanceBox = nullptr;
    detail::SettingsComboBox* formatBox = nullptr;
    detail::SettingsComboBox* folderBox = nullptr;
    QLabel* errorLabel = nullptr;
    detail::Toggle* loginToggle = nullptr;
    detail::Toggle* updateToggle = nullptr;
    QScrollArea* scrollArea = nullptr;
    QWidget* footer = nullptr;
    QString chosenFolder;
    bool widthFitted = false;
};

/// The transient notice: a short text on a rounded panel with a soft shadow, above every
/// window, never focused or activated; deleted when closed.
class ToastWindow : public QWidget {
    Q_OBJECT
public:
    ToastWindow(const QString& message, bool error, int pending, std::function<void()> retry,
                std::function<void()> close, std::function<void()> cancel, const QString& details,
                QWidget* parent);
    ~ToastWindow() override;

    /// Sizes the panel for its text and the area (screen coordinates) and moves the window so
    /// the panel is centred with its middle at 30 % of the area's height. Ignores an invalid
    /// area.
    void placeIn(const QRect& area);
    /// The visible panel inside the window's 42 px shadow margin.
    QRectF panelGeometry() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void shapeWindow();

    bool error = false;
    QWidget* panel = nullptr;
    QWidget* content = nullptr;
    QScrollArea* textScroll = nullptr;
    QRect lastArea;
};

/// The frameless rounded frame of the quit review, with a dimming backdrop and a large soft
/// shadow in two companion windows and a focus ring for its buttons. The caller appends its
/// content to `panelLayout`.
class QuitReviewDialog : public QDialog {
    Q_OBJECT
public:
    QuitReviewDialog(const QString& title, QWidget* parent);
    ~QuitReviewDialog() override;

    /// Sizes the dialog for the area and centres it there; the area is kept even when invalid.
    void placeIn(const QRect& area);
    QRect panelGeometry() const;
    /// Re-places the backdrop, the shadow and the focus ring around the dialog.
    void syncDecoration();

    QVBoxLayout* panelLayout = nullptr;

protected:
    void paintEvent(QPaintEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* panel = nullptr;
    QLabel* title = nullptr;
    detail::QuitBackdrop* backdrop = nullptr;
    detail::QuitShadow* shadow = nullptr;
    detail::ActionFocusRing* focusRing = nullptr;
    QRect area;
};

/// One snapshot of the updater and the one action that fits it: check, download, install and
/// restart, retry or close. Deletes itself when closed; refuses to close while an installation
/// runs (stages 8 to 10).
class UpdateWindow : public QWidget {
    Q_OBJECT
public:
    explicit UpdateWindow(QWidget* parent = nullptr,
                          const RuntimeIdentity& identity = compiledRuntimeIdentity());
    ~UpdateWindow() override;

    std::function<void()> onCheck;
    std::function<void()> onRetry;
    std::function<void()> onDownload;
    std::function<void()> onInstall;
    std::function<void()> onClosed;

    /// Renders the state completely and keeps it as the current one.
    void present(const UpdateState& state);
    /// Marks the window as showing an automatic download; presents the kept state again when
    /// the flag changes.
    void setBackgroundDownload(bool background);
    /// Offers the window manager's close function only while no installation runs.
    void syncSystemCloseButton();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void pressPrimary();
    void sizeNotes();

    RuntimeIdentity identity;
    int currentStage = 0;
    UpdateState kept;
    bool backgroundDownload = false;
    bool busy = false;
    bool shownOnce = false;

    QWidget* content = nullptr;
    QScrollArea* notesScroll = nullptr;
    QLabel* currentVersion = nullptr;
    detail::ProgressGlyph* activity = nullptr;
    QLabel* statusTitle = nullptr;
    QLabel* release = nullptr;
    detail::UpdateBodyLabel* message = nullptr;
    detail::UpdateBodyLabel* notes = nullptr;
    QProgressBar* progressBar = nullptr;
    QLabel* transferred = nullptr;
    QLabel* percentage = nullptr;
    ui::DialogActionButton* secondary = nullptr;
    ui::DialogActionButton* primary = nullptr;
};

/// A byte count for people: "0 B", "1023 B", "1.5 KB", "2.0 MB".
QString updateByteText(qint64 bytes);

/// The product, the running build's version and release date, and the maker's web site with
/// buttons to open and to copy it. Deletes itself when closed.
class AboutWindow : public QWidget {
    Q_OBJECT
public:
    explicit AboutWindow(QWidget* parent = nullptr,
                         const RuntimeIdentity& identity = compiledRuntimeIdentity());
    ~AboutWindow() override;

    /// The compiled-in address of the maker's web site.
    static QUrl website();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QPushButton* websiteButton = nullptr;
    QPushButton* copyButton = nullptr;
    bool shownOnce = false;
};

} // namespace sorvani::application
