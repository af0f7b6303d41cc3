// On a real X server: only the toolbar's panel takes pointer input, so a click in its
// transparent margin reaches the window below; without a compositor the window is clipped to
// the panel.

#include "platform/windows_platform.h"
#include "platform/x11/x11.h"
#include "support/window_waits.h"
#include "toolbar_probe.h"

#include <QMouseEvent>
#include <QProcess>

#include <memory>

using namespace sorvani;
using namespace sorvani::testing;
using sorvani::ui::Action;
namespace x11 = sorvani::platform::x11;

namespace {

// A plain window under the toolbar that counts the presses it gets.
class Below : public QWidget {
    Q_OBJECT
public:
    int presses = 0;
    QPoint lastPress;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        ++presses;
        lastPress = event->globalPosition().toPoint();
    }
};

// Owns _NET_WM_CM_S<screen> as a compositing manager would, so the toolbar takes its
// translucent path; nothing is composited, but the input region is all that keeps the margin's
// clicks from the toolbar then.
class StandInCompositor {
public:
    bool start(QString* error) {
        connection = x11::openPrivateConnection(error);
        if (!connection) {
            return false;
        }
        xcb_connection_t* c = connection.get();
        owner = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, connection.root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        int screen = 0;
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
             it.rem && it.data->root != connection.root; xcb_screen_next(&it)) {
            ++screen;
        }
        const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
        xcb_set_selection_owner(c, owner, x11::atom(c, name.constData()), XCB_CURRENT_TIME);
        x11::roundTrip(c);
        return true;
    }

    ~StandInCompositor() {
        if (connection) {
            xcb_destroy_window(connection.get(), owner);
            x11::roundTrip(connection.get());
        }
    }

private:
    x11::PrivateConnection connection;
    xcb_window_t owner = XCB_WINDOW_NONE;
};

bool clickAt(QPoint global) {
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QString::number(global.x()),
                              QString::number(global.y()), QStringLiteral("click"),
                              QStringLiteral("1")}) == 0;
}

QRect panelOf(const Toolbar& toolbar) {
    const int margin = ToolbarProbe::margin(toolbar);
    return QRect(toolbar.geometry().topLeft() + QPoint(margin, margin),
                 toolbar.size() - QSize(2 * margin, 2 * margin));
}

} // namespace

class ToolbarX11Test : public QObject {
    Q_OBJECT

private slots:
    void marginClicksReachTheWindowBelow_data() {
        QTest::addColumn<QString>("appearance");
        QTest::addColumn<bool>("compositor");
        QTest::newRow("dark") << QStringLiteral("dark") << false;
        QTest::newRow("light") << QStringLiteral("light") << false;
        QTest::newRow("dark, composited") << QStringLiteral("dark") << true;
        QTest::newRow("light, composited") << QStringLiteral("light") << true;
    }

    void marginClicksReachTheWindowBelow() {
        QFETCH(QString, appearance);
        QFETCH(bool, compositor);
        std::unique_ptr<StandInCompositor> manager;
        if (compositor) {
            manager = std::make_unique<StandInCompositor>();
            QString error;
            QVERIFY2(manager->start(&error), qPrintable(error));
            QVERIFY(platform::compositingActive());
        }
        Below below;
        below.setWindowFlags(Qt::FramelessWindowHint);
        below.setGeometry(0, 0, 900, 500);
        below.show();
        QVERIFY(QTest::qWaitForWindowExposed(&below, kExposeTimeoutMs));

        Toolbar toolbar;
        std::vector<Action> actions;
        toolbar.onAction = [&](Action action) { actions.push_back(action); };
        toolbar.move(20, 30);
        toolbar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&toolbar, kExposeTimeoutMs));
        // Switching while shown moves the panel's edge; the region must follow.
        toolbar.setAppearance(appearance);
        QCoreApplication::processEvents();
        const QRect panel = panelOf(toolbar);
        QVERIFY(panel.isValid());

        const QPoint inMargin = panel.topLeft() - QPoint(10, 10);
        QVERIFY(clickAt(inMargin));
        QTRY_COMPARE_WITH_TIMEOUT(below.presses, 1, kExposeTimeoutMs);
        QCOMPARE(below.lastPress, inMargin);

        QWidget* save = control(toolbar, QStringLiteral("保存"));
        QVERIFY(clickAt(save->mapToGlobal(save->rect().center())));
        QTRY_COMPARE_WITH_TIMEOUT(actions.size(), std::size_t(1), kExposeTimeoutMs);
        QCOMPARE(actions.front(), Action::Save);
        QCOMPARE(below.presses, 1);

        // Without a compositor the margin would be painted black: the window shows the panel
        // only. With one, the whole window shows, shadow and all.
        if (compositor) {
            QVERIFY(toolbar.mask().isEmpty());
        } else {
            QCOMPARE(toolbar.mask().boundingRect(),
                     QRect(panel.topLeft() - toolbar.pos(), panel.size()));
        }
    }

    void regionFollowsTheRowGrowing() {
        Below below;
        below.setWindowFlags(Qt::FramelessWindowHint);
        below.setGeometry(0, 0, 900, 500);
        below.show();
        QVERIFY(QTest::qWaitForWindowExposed(&below, kExposeTimeoutMs));

        Toolbar toolbar;
        toolbar.move(20, 30);
        toolbar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&toolbar, kExposeTimeoutMs));
        const QRect mainOnly = panelOf(toolbar);
        showTool(toolbar, Tool::Pen);
        QTRY_VERIFY(panelOf(toolbar).height() > mainOnly.height());
        QCoreApplication::processEvents();

        // Just below the old panel is now the properties row, which takes the click.
        const QPoint inRow(mainOnly.left() + 4, mainOnly.bottom() + 4);
        QVERIFY(panelOf(toolbar).contains(inRow));
        QVERIFY(clickAt(inRow));
        QTest::qWait(300);
        QCOMPARE(below.presses, 0);
        const QPoint underRow(inRow.x(), panelOf(toolbar).bottom() + 10);
        QVERIFY(clickAt(underRow));
        QTRY_COMPARE_WITH_TIMEOUT(below.presses, 1, kExposeTimeoutMs);
    }
};

QTEST_MAIN(ToolbarX11Test)
#include "tst_toolbar_x11.moc"
