// The settings window from construction to its first paint, beside the same widget tree built
// with the same kit but without any style sheet, in the same run. The goal is under 100 ms.
//
//   QT_QPA_PLATFORM=offscreen build-release/bench/bench_settings_window
//   scripts/with-x11.sh --wm -- env QT_QPA_PLATFORM=xcb build-release/bench/bench_settings_window

#include "bench_first_paint.h"

#include "application/utility_windows.h"
#include "application/utility_windows_fields.h"
#include "application/utility_windows_private.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

using namespace sorvani;
using namespace sorvani::application;

namespace {

using bench::untilFirstPaint;

/// The settings window's tree, made by the same kit, with no style sheet anywhere.
std::unique_ptr<QWidget> unstyledTree() {
    // The unique_ptr owns the window, and every widget below is created with a parent inside it,
    // so destroying the window frees the whole tree. Layouts made without a parent, such as the
    // header's, are adopted when they are added to another layout.
    auto window = std::make_unique<QWidget>();
    window->setFixedWidth(540);
    auto* root = new QVBoxLayout(window.get());
    root->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(window.get());
    scroll->setWidgetResizable(true);
    auto* body = new QWidget(scroll);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(28, 22, 28, 18);
    layout->setSpacing(6);
    auto* header = new QHBoxLayout;
    auto* icon = new detail::ProductIcon(body);
    icon->setFixedSize(48, 48);
    header->addWidget(icon);
    auto* titles = new QVBoxLayout;
    titles->addWidget(new QLabel(QStringLiteral("Sorvani"), body));
    titles->addWidget(new QLabel(QStringLiteral("面向日常办公的轻量屏幕助手"), body));
    header->addLayout(titles, 1);
    layout->addLayout(header);
    // Path picks the wide 208 pixel box for folder choices instead of the 118 pixel one, and is
    // also handed to the combo box itself. Each text is stored as the item's data too, so the box
    // carries values as well as labels.
    const auto box = [body](bool path, QStringList items) {
        auto* combo = new detail::SettingsComboBox(body, path, detail::BorderOnly);
        combo->setFixedSize(path ? 208 : 118, 28);
        for (const QString& item : items)
            combo->addItem(item, item);
        return combo;
    };
    const auto toggle = [body] {
        auto* control = new detail::Toggle(body);
        control->setCheckable(true);
        control->setFixedSize(54, 24);
        return control;
    };
    // The key is a whole Qt key combination in one int, which QKeySequence accepts directly. The
    // recorder shares the 118 by 28 size of the narrow combo box.
    const auto recorder = [body](int key) {
        auto* control = new detail::ShortcutRecorder(QKeySequence(key), body);
        control->setFixedSize(118, 28);
        return control;
    };
    // Makes the extra label that the shortcut rows take as their last argument. The literals are
    // narrow strings, so they must be decoded as UTF-8 or the Chinese text would come out garbled.
    const auto plain = [body](const char* text) { return new QLabel(QString::fromUtf8(text), body); };
    // Each group call appends a section to the body's layout and returns the frame that the
    // following row calls fill, so the order of calls here is the order on screen.
    QFrame* appearance = group(layout, QStringLiteral("外观"));
    row(appearance, QStringLiteral("工具栏外观"), QStringLiteral("用于截图与置顶图片的编辑工具栏"),
        box(false, {QStringLiteral("深色（默认）"), QStringLiteral("浅色")}), false, false);
    QFrame* shortcuts = group(layout, QStringLiteral("快捷键"));
    row(shortcuts, QStringLiteral("截图快捷键"), QStringLiteral("点击右侧，然后按下新的快捷键"),
        recorder(0x01000030), false, true, plain("快捷键被占用"));
    row(shortcuts, QStringLiteral("图片置顶快捷键"),
        QStringLiteral("优先置顶桌面或文件夹中选中的图片，否则使用剪贴板图片"), recorder(0x08000051),
        false, true, plain("快捷键被占用"));
    QFrame* saving = group(layout, QStringLiteral("保存"));
    row(saving, QStringLiteral("默认格式"), QString(), box(false, {QStringLiteral("PNG"), QStringLiteral("JPEG")}),
        false, false);
    row(saving, QStringLiteral("默认位置"), QStringLiteral("用于新截图和置顶图片的首次保存"),
        box(true, {QStringLiteral("下载"), QStringLiteral("桌面"), QStringLiteral("文档"),
                   QStringLiteral("图片"), QStringLiteral("选择文件夹…")}),
        false, false);
    QFrame* general = group(layout, QStringLiteral("通用"));
    row(general, QStringLiteral("登录时自动启动 Sorvani"), QStringLiteral("登录 Windows 后自动启动，驻留系统托盘。"),
        toggle(), true, false);
    row(general, QStringLiteral("自动检查更新"), QStringLiteral("更新源可用后，每24小时检查一次"), toggle(),
        true, false);
    // The body goes into the scroll area only once its layout is in place: QScrollArea does not
    // show a widget whose layout is added after setWidget. The scroll area owns the body from here
    // on.
    scroll->setWidget(body);
    root->addWidget(scroll, 1);
    auto* footer = new QWidget(window.get());
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->addStretch();
    // The footer sits outside the scroll area, so it stays put while the body scrolls. The two
    // buttons differ only in text and role.
    footerLayout->addWidget(ui::dialogAction(QStringLiteral("取消"), footer, {ui::ActionRole::Normal, 28, 74, true, true}));
    footerLayout->addWidget(ui::dialogAction(QStringLiteral("保存设置"), footer, {ui::ActionRole::Primary, 28, 74, true, true}));
    root->addWidget(footer);
    centerWindow(window.get(), 850);
    // The height comes from the size hint, so this has to follow the last row and the footer;
    // asked earlier, the hint would leave them out.
    window->resize(540, window->sizeHint().height());
    return window;
}

} // namespace

int main(int argc, char** argv) {
    // Drops every Qt message so that only the figures are printed. It is installed before
    // QApplication to cover messages from start-up as well; take it out when looking for the cause
    // of a Qt warning.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    QApplication application(argc, argv);
    const int repetitions = bench::smokeRun(argc, argv) ? 2 : 30;
    SettingsDraft draft;
    // A fixed folder keeps the window's content the same from run to run. The lambdas below hold
    // the draft by reference, so it must outlive each measurement.
    draft.folder = QStringLiteral("/home/user/Pictures/Sorvani");

    // One untimed round each, so fonts, icons and the style's caches are warm for both.
    untilFirstPaint(1, [] { return unstyledTree(); });
    untilFirstPaint(1, [&] { return std::make_unique<SettingsWindow>(draft, nullptr, false); });

    // A factory is passed rather than a finished window, because construction is part of the
    // measured time.
    const double unstyled = untilFirstPaint(repetitions, [] { return unstyledTree(); });
    const double window = untilFirstPaint(repetitions, [&] {
        auto settings = std::make_unique<SettingsWindow>(draft, nullptr, false);
        // The unique_ptr is the sole owner. If closing also deleted the window, it would be
        // destroyed twice.
        settings->setAttribute(Qt::WA_DeleteOnClose, false);
        // Ownership moves to a QWidget pointer, the same type unstyledTree returns; QWidget's
        // virtual destructor still destroys the complete settings window.
        return std::unique_ptr<QWidget>(std::move(settings));
    });

    bench::printFigure("same tree, no style sheet, construction to first paint", unstyled);
    // With 60 ms for the window and 20 ms for the plain tree the ratio prints as 3.00: two thirds
    // of the time is then what the window adds to the bare widgets. The figures do not affect the
    // exit code.
    bench::printRatio("settings window, construction to first paint", window, unstyled);
    return 0;
}
