/*
 * Starts the program in the mode its command line asks for. Options found in the raw arguments are
 * settled first, with a console application object: the update monitor, the runtime description
 * and the refused review modes. Otherwise qMain builds the QApplication with fonts, tooltip filter
 * and image limits, and then runs either the update progress window or the normal instance, with a
 * pending update's handles when one is named. The order matters, since a process may hold one
 * application object at a time and the later steps need it.
 */
#include "application/main.h"

#include "application/main_instance.h"
#include "application/runtime_identity.h"
#include "application/update_progress_window.h"
#include "platform/fonts.h"
#include "platform/named_objects.h"
#include "platform/windows_update_startup.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPixmapCache>
#include <QStandardPaths>

#include <cstdio>
#include <memory>

namespace sorvani::application {

namespace {

// Matched exactly and at any position; runConsoleReview answers them with exit code 2 unless
// --runtime-info came too.
const char* const automationOptions[] = {"--self-test", "--workflow-test", "--native-smoke",
                                         "--ui-review", "--system-review"};

const QString interfaceFamily = QStringLiteral("Microsoft YaHei UI");

// Dark rounded tooltips in the interface font, painted here because the style cannot round
// a tooltip's window.
class ToolTipAppearance : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ToolTipAppearance() override = default;

    // Returns true for Paint alone, which keeps the label from drawing itself over this look;
    // other events go on to it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* label = qobject_cast<QLabel*>(watched);
        if (!label || label->windowType() != Qt::ToolTip)
            return false;
        switch (event->type()) {
        case QEvent::Polish: {
            label->setAttribute(Qt::WA_TranslucentBackground);
            label->setWindowFlag(Qt::NoDropShadowWindowHint);
            label->setAutoFillBackground(false);
            QFont font(interfaceFamily);
            font.setPixelSize(11);
            font.setWeight(QFont::Medium);
            font.setHintingPreference(QFont::PreferFullHinting);
            label->setFont(font);
            // The text is drawn below with drawText, which would show markup as characters; plain
            // text keeps the label's size in step with that.
            label->setTextFormat(Qt::PlainText);
            label->setMargin(0);
            label->setContentsMargins(6, 0, 6, 0);
            label->setMinimumHeight(21);
            return false;
        }
        case QEvent::Show:
            label->setWindowOpacity(1.0);
            return false;
        case QEvent::Paint: {
            QPainter painter(label);
            painter.setRenderHint(QPainter::Antialiasing);
            // Source mode replaces pixels. Filling with transparent in the usual blending mode
            // would change nothing, and the corners outside the rounded shape would keep old
            // content.
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.fillRect(label->rect(), Qt::transparent);
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0, 0, 0, 204));
            painter.drawRoundedRect(QRectF(0, 0, label->width(), label->height()), 4, 4,
                                    Qt::AbsoluteSize);
            painter.setPen(Qt::white);
            painter.setFont(label->font());
            painter.drawText(label->contentsRect(), Qt::AlignLeft | Qt::AlignVCenter,
                             label->text());
            return true;
        }
        default:
            return false;
        }
    }
};

bool hasRawArgument(int argc, char** argv, const char* option) {
    // Starts at 1 to skip the program name. Works on argv because no application object exists
    // yet.
    for (int index = 1; index < argc; ++index) {
        if (qstrcmp(argv[index], option) == 0)
            return true;
    }
    return false;
}

// A decimal number that fits 32 bits, without sign or spaces.
bool parseProcessId(const QString& text, quint32* value) {
    if (text.isEmpty())
        return false;
    // toULongLong would also take a leading plus sign or surrounding spaces, so the digits are
    // checked first.
    for (const QChar character : text) {
        if (character < QLatin1Char('0') || character > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    const qulonglong parsed = text.toULongLong(&ok);
    // 4294967295 passes; 4294967296 parses but is too large, and a number beyond 64 bits already
    // clears ok. On failure value is left unchanged.
    if (!ok || parsed > 0xffffffffULL)
        return false;
    *value = quint32(parsed);
    return true;
}

QByteArray runtimeDescription(const RuntimeIdentity& identity) {
    QJsonObject description;
    description.insert(QStringLiteral("environment"), identity.environmentName());
    description.insert(QStringLiteral("buildNumber"), identity.buildNumber);
    description.insert(QStringLiteral("distribution"), identity.distributionName());
    description.insert(QStringLiteral("applicationName"), identity.applicationName());
    description.insert(QStringLiteral("version"), identity.version());
    // An invalid date is written as an empty string, so the key is present either way.
    description.insert(QStringLiteral("releaseDate"),
                       identity.releaseDate.isValid() ? identity.releaseDate.toString(Qt::ISODate)
                                                      : QString());
    description.insert(QStringLiteral("executableName"), identity.executableName());
    description.insert(QStringLiteral("dataDirectory"), identity.dataDirectory());
    description.insert(QStringLiteral("settingsFilePath"), identity.settingsFilePath());
    description.insert(QStringLiteral("defaultOutputDirectory"), identity.defaultOutputDirectory());
    description.insert(QStringLiteral("instanceServerPrefix"), identity.instanceServerPrefix());
    description.insert(QStringLiteral("testDataRootOverrideAllowed"),
                       identity.testDataRootOverrideAllowed());
    description.insert(QStringLiteral("loginStartupImplemented"), true);
    description.insert(QStringLiteral("updaterImplemented"), true);
    description.insert(QStringLiteral("productionIntegrationAllowed"),
                       identity.environment == RuntimeIdentity::Release);
    return QJsonDocument(description).toJson(QJsonDocument::Compact) + '\n';
}

// The start-up monitor of a new version. Until the updater can start and watch one, every
// invocation ends as a refused one.
int runStartupMonitor(int argc, char** argv, const RuntimeIdentity& identity) {
    QCoreApplication application(argc, argv);
    quint32 installerProcess = 0;
    // Exactly the option and a process id are accepted, in that order. With the id first, argv[2]
    // is the option itself, its characters are not digits, and the result is 2.
    if (argc != 3 || identity.distribution != RuntimeIdentity::Direct ||
        !parseProcessId(QString::fromLocal8Bit(argv[2]), &installerProcess))
        return 2;
    return platform::monitorUpdateStartup(QCoreApplication::applicationFilePath(),
                                          installerProcess);
}

int runConsoleReview(int argc, char** argv, const RuntimeIdentity& identity, bool runtimeInfo) {
    QCoreApplication application(argc, argv);
    QCoreApplication::setOrganizationName(identity.organizationName());
    QCoreApplication::setApplicationName(identity.applicationName());
    QCoreApplication::setApplicationVersion(identity.version());
    // Checked first, so --runtime-info wins when a review option is also present.
    if (runtimeInfo) {
        const QByteArray description = runtimeDescription(identity);
        std::fwrite(description.constData(), 1, size_t(description.size()), stdout);
        std::fflush(stdout);
        return 0;
    }
    std::fputs("Automated application review is unavailable in this build.\n", stderr);
    return 2;
}

void addOffscreenFonts() {
    for (const QString& file : {QStringLiteral("msyh.ttc"), QStringLiteral("msyhbd.ttc")}) {
        const QString path = QStandardPaths::locate(QStandardPaths::FontsLocation, file);
        if (!path.isEmpty())
            QFontDatabase::addApplicationFont(path);
    }
}

} // namespace

std::unique_ptr<QObject> makeToolTipAppearance(QObject* parent) {
    return std::make_unique<ToolTipAppearance>(parent);
}

int qMain(int argc, char** argv) {
    QElapsedTimer startClock;
    // Started before anything else so that runInstance can measure from entry.
    startClock.start();
    const RuntimeIdentity identity = compiledRuntimeIdentity();

    const bool runtimeInfo = hasRawArgument(argc, argv, "--runtime-info");
    // Console modes are settled before QApplication is built, because each creates its own
    // QCoreApplication and two cannot coexist.
    if (hasRawArgument(argc, argv, "--monitor-update-startup"))
        return runStartupMonitor(argc, argv, identity);
    bool automation = false;
    for (const char* option : automationOptions)
        automation = automation || hasRawArgument(argc, argv, option);
    if (automation || runtimeInfo)
        return runConsoleReview(argc, argv, identity, runtimeInfo);

    QApplication application(argc, argv);
    QCoreApplication::setOrganizationName(identity.organizationName());
    QCoreApplication::setApplicationName(identity.applicationName());
    QCoreApplication::setApplicationVersion(identity.version());
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/app-icon-256.png")));
    // The limit is in kilobytes: 65536 is 64 MB.
    QPixmapCache::setCacheLimit(65536);
    // Closing the last window must not end the program, which can live on without one.
    QApplication::setQuitOnLastWindowClosed(false);
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        addOffscreenFonts();
    platform::installFontSubstitutes();
    QFont font(interfaceFamily);
    font.setPixelSize(12);
    font.setWeight(QFont::Normal);
    font.setHintingPreference(QFont::PreferFullHinting);
    QApplication::setFont(font);
    // Owned by this pointer as well as parented to the application. It is declared later, so it is
    // destroyed first on an early return and takes itself off the parent's list, which prevents a
    // second delete.
    std::unique_ptr<QObject> toolTips = makeToolTipAppearance(&application);
    application.installEventFilter(toolTips.get());
    // In megabytes. An image of 10000 by 10000 pixels at 4 bytes each needs about 381 and is
    // refused.
    QImageReader::setAllocationLimit(256);

    // QApplication has already removed the options Qt itself handles, and mid(1) drops the program
    // name. The two modes below are recognised in first place only.
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (!arguments.isEmpty() && arguments.constFirst() == QLatin1String("--update-progress-window"))
        return runUpdateProgressWindow(arguments);

    const bool pendingUpdate = !arguments.isEmpty() && arguments.constFirst().startsWith(
                                                           QLatin1String("--pending-update="));
    PendingUpdateStart pending;
    if (pendingUpdate) {
        // The new version's start-up after an update: it signals the monitor, then waits for
        // the installation records to name it.
        quint32 installerProcess = 0;
        if (arguments.size() != 2)
            return 2;
        if (!parseProcessId(arguments.at(1), &installerProcess))
            installerProcess = 0;
        // The text after the equals sign names the event: --pending-update=abc gives abc.
        pending.startupEvent = platform::openUpdateStartupEvent(
            arguments.at(0).mid(int(qstrlen("--pending-update="))));
        pending.installer = platform::openProcess(installerProcess);
        if (!pending.startupEvent || !pending.installer)
            return 2;
    }

    // pending lives on this stack frame, so the pointer is valid just until qMain returns.
    const int code = runInstance(application, identity, startClock, arguments, pendingUpdate,
                                 pendingUpdate ? &pending : nullptr);
    // The filter is detached and destroyed while the application object still exists.
    application.removeEventFilter(toolTips.get());
    toolTips.reset();
    return code;
}

} // namespace sorvani::application

#include "main_entry.moc"
