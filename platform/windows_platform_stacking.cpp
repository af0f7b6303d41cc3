#include "platform/windows_platform.h"

#include "platform/application_thread.h"
#include "platform/stacking_seam.h"

#include "platform/x11/x11_pin_stacking.h"
#include "platform/x11/x11_stacking_reader.h"
#include "platform/x11/x11_windows.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSet>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QLoggingCategory>
#include <QWidget>
#include <QWindow>
#include <QtDebug>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace sorvani::platform {
namespace {

// Off unless QT_LOGGING_RULES="sorvani.stacking.debug=true": the requests left to the manager
// and the orders they were planned and checked on.
Q_LOGGING_CATEGORY(stackingTrace, "sorvani.stacking", QtInfoMsg)

using detail::NativeWindow;

QString traceList(const std::vector<NativeWindow>& list) {
    QStringList names;
    for (const NativeWindow window : list)
        names << QString::number(window, 16);
    return names.join(u' ');
}

constexpr const char* cachedHostProperty = "SorvaniPinCachedHost";
constexpr const char* displayOwnerProperty = "SorvaniPinDisplayOwner";
constexpr std::size_t controlWalkLimit = 32768;

xcb_connection_t* qtConnection() {
    return x11::connection();
}

// ---- Facts about the windows ------------------------------------------------------------------

struct Facts {
    bool exists = false;
    bool viewable = false;
    bool minimized = false;
    bool topmost = false;
    NativeWindow owner = 0;        // WM_TRANSIENT_FOR
    NativeWindow cachedHost = 0;   // cachedHostProperty
    NativeWindow displayOwner = 0; // displayOwnerProperty
    bool transparent = false;      // _NET_WM_WINDOW_OPACITY 0
    bool pinHost = false;          // a pin display's override-redirect host
};

// Round trips the GUI thread made for stacking, for tests.
std::uint64_t serverWaitCount = 0;

std::vector<x11::ExtraProperty> factProperties() {
    xcb_connection_t* c = qtConnection();
    return {{x11::atom(c, cachedHostProperty), XCB_ATOM_WINDOW},
            {x11::atom(c, displayOwnerProperty), XCB_ATOM_WINDOW},
            {x11::atom(c, "_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL}};
}

Facts factsFrom(const x11::WindowInfo& info) {
    Facts facts;
    if (info.window == 0)
        return facts;
    const xcb_atom_t hidden = x11::atom("_NET_WM_STATE_HIDDEN");
    const xcb_atom_t above = x11::atom("_NET_WM_STATE_ABOVE");
    const auto has = [&](xcb_atom_t state) {
        return std::find(info.states.begin(), info.states.end(), state) != info.states.end();
    };
    facts.exists = info.exists;
    facts.viewable = info.viewable;
    facts.minimized = info.iconic || has(hidden);
    facts.topmost = has(above);
    facts.owner = info.transientFor;
    if (info.extra.size() >= 3) {
        facts.cachedHost = info.extra[0].value_or(0);
        facts.displayOwner = info.extra[1].value_or(0);
        facts.transparent = info.extra[2] && *info.extra[2] == 0;
    }
    facts.pinHost = info.overrideRedirect && facts.displayOwner != 0;
    return facts;
}

std::vector<Facts> readFacts(const std::vector<NativeWindow>& windows) {
    std::vector<Facts> result(windows.size());
    if (windows.empty() || !qtConnection())
        return result;
    ++serverWaitCount;
    const std::vector<xcb_window_t> ids(windows.begin(), windows.end());
    const std::vector<x11::WindowInfo> infos =
        x11::windowInfos(qtConnection(), x11::rootWindow(), ids, factProperties());
    for (std::size_t index = 0; index < infos.size(); ++index) {
        if (windows[index] != 0)
            result[index] = factsFrom(infos[index]);
    }
    return result;
}

using FactsMap = std::unordered_map<NativeWindow, Facts>;

// The latest scene the reader thread posted: read off this thread, so planning on it waits
// for nothing.
struct PostedScene {
    bool valid = false;
    std::uint64_t generation = 0;
    bool managed = false;
    NativeWindow manager = 0;
    std::vector<NativeWindow> list; // front to back
    FactsMap facts;                 // of every window in the list
    std::unordered_map<NativeWindow, NativeWindow> frames; // client -> top-level
};

PostedScene posted;

// One reading of the windows a public call looks at: the stacking list and, in one batch, the
// facts of every window in it. A restack changes the order, not the facts, so they hold for the
// call; the list is read again after each move. Outside a call every question goes to the server.
class Scene {
public:
    Scene();
    // The facts of `windows` first; the rest only when asked.
    explicit Scene(const std::vector<NativeWindow>& windows);
    // A posted scene: a window it does not list is taken as gone, with no question asked.
    explicit Scene(const PostedScene& from);

    const Facts& facts(NativeWindow window) {
        auto found = known.find(window);
        if (found == known.end())
            found = known.emplace(window, fromPosted ? Facts{} : readFacts({window}).front()).first;
        return found->second;
    }
    // The top-level holding `client` (its manager's frame); 0 when the scene does not know it.
    NativeWindow frameOf(NativeWindow client) const {
        const auto found = frames.find(client);
        return found == frames.end() ? 0 : found->second;
    }

    std::vector<NativeWindow> list; // front to back
    bool managed = false;
    std::optional<NativeWindow> manager; // _NET_SUPPORTING_WM_CHECK, once asked
    bool fromPosted = false;

private:
    void readList();
    FactsMap known;
    std::unordered_map<NativeWindow, NativeWindow> frames;
};

Scene* scene = nullptr;

// Keeps a scene for the life of a public call; a nested call shares the outer one.
class SceneScope {
public:
    SceneScope() {
        if (!scene) {
            owned.emplace();
            scene = &*owned;
        }
    }
    explicit SceneScope(const std::vector<NativeWindow>& windows) {
        if (!scene) {
            owned.emplace(windows);
            scene = &*owned;
        }
    }
    explicit SceneScope(const PostedScene& from) {
        if (!scene) {
            owned.emplace(from);
            scene = &*owned;
        }
    }
    ~SceneScope() {
        if (owned)
            scene = nullptr;
    }
    SceneScope(const SceneScope&) = delete;
    SceneScope& operator=(const SceneScope&) = delete;

private:
    std::optional<Scene> owned;
};

Facts factsOf(NativeWindow window) {
    if (window == 0 || !qtConnection())
        return {};
    return scene ? scene->facts(window) : readFacts({window}).front();
}

bool ours(NativeWindow window) {
    return x11::ownedByConnection(qtConnection(), xcb_window_t(window));
}

NativeWindow ownerOf(NativeWindow window) {
    return factsOf(window).owner;
}

NativeWindow cachedHostOf(NativeWindow window) {
    return factsOf(window).cachedHost;
}

NativeWindow displayOwnerOf(NativeWindow window) {
    return factsOf(window).displayOwner;
}

bool isTopmost(NativeWindow window) {
    return factsOf(window).topmost;
}

bool nativeWindowStacking() {
    return x11::available();
}

bool participant(const QWidget* widget) {
    return widget && widget->thread() == QThread::currentThread() && widget->isWindow() &&
           widget->isVisible() && !widget->isMinimized();
}

std::vector<NativeWindow> readFrontToBack(bool* managed = nullptr) {
    std::vector<NativeWindow> result;
    ++serverWaitCount;
    const auto list = x11::stackingWithPinHosts(qtConnection(), x11::rootWindow(), managed);
    if (!list)
        return result;
    QSet<NativeWindow> seen;
    for (const xcb_window_t window : *list) {
        if (seen.contains(window))
            continue;
        seen.insert(window);
        result.push_back(window);
    }
    return result;
}

// The order as last read: the scene's during a call.
std::vector<NativeWindow> nativeWindowsFrontToBack() {
    return scene ? scene->list : readFrontToBack();
}

bool windowManaged() {
    if (scene)
        return scene->managed;
    bool managed = false;
    readFrontToBack(&managed);
    return managed;
}

// Reads the order again after a move; the scene keeps it.
std::vector<NativeWindow> rereadFrontToBack() {
    bool managed = false;
    std::vector<NativeWindow> list = readFrontToBack(&managed);
    if (scene) {
        scene->list = list;
        scene->managed = managed;
    }
    return list;
}

Scene::Scene() {
    list = readFrontToBack(&managed);
    const std::vector<Facts> read = readFacts(list);
    for (std::size_t index = 0; index < list.size(); ++index)
        known.emplace(list[index], read[index]);
}

Scene::Scene(const PostedScene& from)
    : list(from.list)
    , managed(from.managed)
    , manager(from.manager)
    , fromPosted(true)
    , known(from.facts)
    , frames(from.frames) {}

Scene::Scene(const std::vector<NativeWindow>& windows) {
    const std::vector<Facts> read = readFacts(windows);
    for (std::size_t index = 0; index < windows.size(); ++index)
        known.emplace(windows[index], read[index]);
    readList();
}

// Pin display hosts stand outside the manager's list: only where one is known is the whole
// tree walked to find their places.
void Scene::readList() {
    const bool hosts = std::any_of(known.begin(), known.end(), [](const auto& entry) {
        return entry.second.pinHost || entry.second.cachedHost != 0;
    });
    if (hosts) {
        list = readFrontToBack(&managed);
        return;
    }
    list.clear();
    ++serverWaitCount;
    const auto read = x11::topLevelsFrontToBack(qtConnection(), x11::rootWindow(), &managed);
    if (!read)
        return;
    QSet<NativeWindow> seen;
    for (const xcb_window_t window : *read) {
        if (!seen.contains(window)) {
            seen.insert(window);
            list.push_back(window);
        }
    }
}

qsizetype indexIn(const std::vector<NativeWindow>& list, NativeWindow window) {
    const auto found = std::find(list.begin(), list.end(), window);
    return found == list.end() ? -1 : qsizetype(found - list.begin());
}

bool ownedBy(NativeWindow window, NativeWindow owner) {
    QSet<NativeWindow> seen;
    for (NativeWindow current = ownerOf(window); current != 0 && !seen.contains(current);
         current = ownerOf(current)) {
        if (current == owner)
            return true;
        seen.insert(current);
    }
    return false;
}

// ---- Records ----------------------------------------------------------------------------------

struct StackWindow {
    QPointer<QWidget> widget;
    NativeWindow window = 0;
    bool topmost = false;
    NativeWindow widgetWindow = 0;
};

NativeWindow cachedStackHost(NativeWindow owner) {
    const NativeWindow host = cachedHostOf(owner);
    if (host == 0)
        return owner;
    const Facts facts = factsOf(host);
    if (facts.exists && facts.viewable && ours(host) && displayOwnerOf(host) == owner &&
        ownerOf(host) == owner)
        return host;
    return owner;
}

bool currentStackWindow(const StackWindow& record) {
    if (!record.widget || !participant(record.widget) ||
        NativeWindow(record.widget->internalWinId()) != record.widgetWindow)
        return false;
    if (cachedStackHost(record.widgetWindow) != record.window)
        return false;
    const Facts facts = factsOf(record.window);
    return facts.exists && facts.viewable && !facts.minimized && ours(record.window) &&
           facts.topmost == record.topmost;
}

bool collectStackWindows(const std::vector<QWidget*>& widgets, std::vector<StackWindow>& out) {
    QSet<QWidget*> taken;
    for (QWidget* widget : widgets) {
        if (!participant(widget) || taken.contains(widget) ||
            widget->property("sorvaniPinDisplaySharedHostHandle").toULongLong() != 0)
            continue;
        taken.insert(widget);
        StackWindow record;
        record.widget = widget;
        record.widgetWindow = NativeWindow(widget->internalWinId());
        record.window = record.widgetWindow ? cachedStackHost(record.widgetWindow) : 0;
        record.topmost = record.window != 0 && isTopmost(record.window);
        if (!currentStackWindow(record))
            return false;
        out.push_back(record);
    }
    return true;
}

bool ownedByParticipant(NativeWindow window, const QSet<NativeWindow>& widgetWindows) {
    QSet<NativeWindow> seen;
    for (NativeWindow owner = ownerOf(window); owner != 0 && !seen.contains(owner);
         owner = ownerOf(owner)) {
        if (widgetWindows.contains(owner))
            return true;
        seen.insert(owner);
    }
    return false;
}

bool stackOrderMatches(const std::vector<StackWindow>& records) {
    for (const StackWindow& record : records) {
        if (!currentStackWindow(record))
            return false;
    }
    QSet<NativeWindow> targets;
    for (const StackWindow& record : records)
        targets.insert(record.window);
    std::size_t met = 0;
    for (const NativeWindow window : nativeWindowsFrontToBack()) {
        if (!targets.contains(window))
            continue;
        if (met >= records.size() || records[met].window != window)
            return false;
        ++met;
    }
    return met == records.size();
}

bool cachedTarget(const QWidget* widget) {
    return widget && widget->property("sorvaniPinDisplayBackend")
                         .toString()
                         .startsWith(QLatin1String("cached"));
}

// Marks cached pins while they move, so their editors ignore the events the move causes.
class ScopedStackMutation {
public:
    explicit ScopedStackMutation(const std::vector<StackWindow>& records) {
        for (const StackWindow& record : records) {
            if (!record.widget || !cachedTarget(record.widget))
                continue;
            saved_.push_back({record.widget, record.widget->property(mutationName)});
            record.widget->setProperty(mutationName, true);
        }
    }
    ~ScopedStackMutation() {
        for (const Saved& saved : saved_) {
            if (saved.widget)
                saved.widget->setProperty(mutationName, saved.value);
        }
    }
    ScopedStackMutation(const ScopedStackMutation&) = delete;
    ScopedStackMutation& operator=(const ScopedStackMutation&) = delete;

private:
    static constexpr const char* mutationName = "sorvaniPinDisplayStackMutation";
    struct Saved {
        QPointer<QWidget> widget;
        QVariant value;
    };
    std::vector<Saved> saved_;
};

// In test mode the pinned-image tests read how often and how long stacking ran for a pin.
class CachedStackTiming {
public:
    CachedStackTiming(QObject* start, const char* nsName, const char* callsName)
        : nsName_(nsName)
        , callsName_(callsName) {
        if (!QStandardPaths::isTestModeEnabled())
            return;
        for (QObject* object = start; object; object = object->parent()) {
            auto* widget = qobject_cast<QWidget*>(object);
            if (cachedTarget(widget)) {
                target_ = widget;
                timer_.start();
                break;
            }
        }
    }
    ~CachedStackTiming() {
        if (!target_)
            return;
        target_->setProperty(nsName_,
                             target_->property(nsName_).toLongLong() + timer_.nsecsElapsed());
        target_->setProperty(callsName_, target_->property(callsName_).toULongLong() + 1);
    }
    CachedStackTiming(const CachedStackTiming&) = delete;
    CachedStackTiming& operator=(const CachedStackTiming&) = delete;

private:
    QPointer<QWidget> target_;
    QElapsedTimer timer_;
    const char* nsName_;
    const char* callsName_;
};

QWidget* cachedProfileTarget(const std::vector<QWidget*>& widgets) {
    for (QWidget* widget : widgets) {
        if (cachedTarget(widget))
            return widget;
    }
    return nullptr;
}

// ---- Moving one window ------------------------------------------------------------------------

QString notCarriedOutText() {
    return QStringLiteral("Restore window stacking: the window manager did not restack the "
                          "window (0)");
}

// `window` stands directly below `insertAfter` (null: at the top of its band), passing over
// windows it owns, which a window manager keeps above their owner.
bool sitsBelow(const std::vector<NativeWindow>& list, NativeWindow window, NativeWindow insertAfter,
               bool topmost) {
    const qsizetype at = indexIn(list, window);
    if (at < 0)
        return false;
    qsizetype above = at - 1;
    while (above >= 0 && ownedBy(list[std::size_t(above)], window))
        --above;
    if (insertAfter != 0)
        return above >= 0 && list[std::size_t(above)] == insertAfter;
    for (; above >= 0; --above) {
        const NativeWindow other = list[std::size_t(above)];
        if (topmost || !isTopmost(other))
            return false;
    }
    return true;
}

// As `sitsBelow`, also passing over windows `insertAfter` owns that stand below it.
bool sitsBelowGroup(const std::vector<NativeWindow>& list, NativeWindow window,
                    NativeWindow insertAfter, bool topmost) {
    if (sitsBelow(list, window, insertAfter, topmost))
        return true;
    if (insertAfter == 0)
        return false;
    qsizetype above = indexIn(list, window) - 1;
    while (above >= 0 && ownedBy(list[std::size_t(above)], insertAfter))
        --above;
    return above >= 0 && list[std::size_t(above)] == insertAfter;
}

// Whether `window` is the frontmost of its band, not counting the windows it owns.
bool frontOfBand(const std::vector<NativeWindow>& list, NativeWindow window, bool topmost) {
    const qsizetype at = indexIn(list, window);
    if (at < 0)
        return false;
    for (qsizetype above = 0; above < at; ++above) {
        const NativeWindow other = list[std::size_t(above)];
        if (!ownedBy(other, window) && isTopmost(other) == topmost)
            return false;
    }
    return true;
}

std::uint64_t managerWaitCount = 0;

// Reads the order until `done` holds for it. Without a manager the server has carried the
// request out already; a manager publishes each new order, so between reads this waits for
// that (or, without the watch, polls) until the manager's time is up.
template <typename Done>
bool awaitOrder(bool managed, Done done) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(detail::windowManagerRestackTimeoutMs);
    x11::StackingListWatch* watch = managed ? x11::StackingListWatch::instance() : nullptr;
    for (;;) {
        if (done(rereadFrontToBack()))
            return true;
        if (!managed)
            return false;
        ++managerWaitCount;
        if (watch) {
            if (!watch->wait(deadline))
                return done(rereadFrontToBack());
        } else {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            QThread::msleep(1);
        }
    }
}

// The manager that ignored a sibling restack once (its check window), so later moves go
// straight to raises.
NativeWindow siblingIgnoringManager = 0;

// While set, a move under a window manager only sends its requests, and the scene takes the
// order they ask for, so the next move plans on that instead of waiting to read it back.
bool deferring = false;
bool siblingAsked = false; // the deferred plan asked for a sibling restack
int deferredRequests = 0;  // moves the deferred plan left to the manager

// The last request a deferred plan left to the manager. A manager carries requests out in
// order, so once the order shows this one, none of the plan's can still land and undo the
// check.
struct Landmark {
    NativeWindow window = 0;
    NativeWindow insertAfter = 0;
    bool topmost = false;
    bool raise = false; // raised to the front of its band, else directly below insertAfter
};
Landmark deferredLandmark;

// Planning on a posted scene: requests go out without waiting for the server's answer.
bool sendingBlind() {
    return deferring && scene && scene->fromPosted;
}

// Takes `window` and the windows it owns, which a manager keeps above it, out of the scene's
// order; false when the window is not in it.
bool takeWithOwned(NativeWindow window, std::vector<NativeWindow>& group) {
    std::vector<NativeWindow>& list = scene->list;
    if (indexIn(list, window) < 0)
        return false;
    for (const NativeWindow other : list) {
        if (other == window || ownedBy(other, window))
            group.push_back(other);
    }
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](NativeWindow other) {
                                  return std::find(group.begin(), group.end(), other) !=
                                         group.end();
                              }),
               list.end());
    return true;
}

// The order a manager that honours the request leaves: `window` directly below `insertAfter`.
void expectBelow(NativeWindow window, NativeWindow insertAfter) {
    std::vector<NativeWindow> group;
    if (!takeWithOwned(window, group))
        return;
    std::vector<NativeWindow>& list = scene->list;
    const qsizetype anchor = indexIn(list, insertAfter);
    list.insert(list.begin() + (anchor < 0 ? 0 : anchor + 1), group.begin(), group.end());
}

// `window` raised to the front of its band.
void expectRaised(NativeWindow window) {
    const bool topmost = isTopmost(window);
    std::vector<NativeWindow> group;
    if (!takeWithOwned(window, group))
        return;
    std::vector<NativeWindow>& list = scene->list;
    std::size_t front = 0;
    while (!topmost && front < list.size() && isTopmost(list[front]))
        ++front;
    list.insert(list.begin() + qsizetype(front), group.begin(), group.end());
}

NativeWindow managerWindow() {
    if (scene && scene->manager)
        return *scene->manager;
    ++serverWaitCount;
    const NativeWindow manager = x11::readWindow(qtConnection(), x11::rootWindow(),
                                                 x11::atom("_NET_SUPPORTING_WM_CHECK"));
    if (scene)
        scene->manager = manager;
    return manager;
}

// Whether a restack request may name `window` as its sibling. openbox looks the sibling up
// without checking that it manages it, and crashes on one it does not: a window hidden or
// destroyed since the order was read, or one no manager manages (a pin's host). Of our own
// windows only those shown now that the manager manages are named; the order read may be older
// than that. Another program's window is named as the manager listed it, as we cannot know it
// is gone before the manager does.
bool siblingNameable(NativeWindow window) {
    if (!ours(window))
        return true;
    const QWidget* widget = QWidget::find(WId(window));
    if (!widget || !widget->isVisible() || !widget->windowHandle() ||
        !widget->windowHandle()->isVisible())
        return false;
    const Qt::WindowType type = widget->windowType();
    return type != Qt::Popup && type != Qt::ToolTip &&
           !widget->windowFlags().testFlag(Qt::X11BypassWindowManagerHint);
}

// Asks the manager for the sibling restack and reads back whether it was carried out. False
// once the order shows the window moved elsewhere, or did not move in the manager's time.
bool siblingRestack(NativeWindow window, NativeWindow insertAfter, bool topmost, QString* error) {
    if (sendingBlind()) {
        x11::sendRestackRequests(qtConnection(), x11::rootWindow(),
                                 {{xcb_window_t(window), xcb_window_t(insertAfter)}});
        qCDebug(stackingTrace).noquote() << "sibling" << Qt::hex << window << "below"
                                         << insertAfter;
        siblingAsked = true;
        ++deferredRequests;
        deferredLandmark = {window, insertAfter, topmost, false};
        expectBelow(window, insertAfter);
        return true;
    }
    const std::vector<NativeWindow> before = nativeWindowsFrontToBack();
    const qsizetype was = indexIn(before, window);
    if (x11::StackingListWatch* watch = x11::StackingListWatch::instance())
        watch->drain();
    ++serverWaitCount;
    if (!x11::requestRestack(qtConnection(), x11::rootWindow(), xcb_window_t(window),
                             xcb_window_t(insertAfter), false, true, error))
        return false;
    if (deferring) {
        siblingAsked = true;
        ++deferredRequests;
        expectBelow(window, insertAfter);
        return true;
    }
    bool placed = false;
    awaitOrder(true, [&](const std::vector<NativeWindow>& now) {
        placed = sitsBelow(now, window, insertAfter, topmost);
        return placed || indexIn(now, window) != was;
    });
    return placed;
}

// Sends the requests that put `window` directly below `insertAfter`, then reads the order back
// until it shows the move: at once without a window manager, when the manager publishes it
// with one.
bool moveBelow(NativeWindow window, NativeWindow insertAfter, bool topmost, QString* error) {
    const bool managed = windowManaged();
    NativeWindow lastRaised = 0;
    if (managed) {
        // The sibling request moves the one window; a manager that ignores the sibling gets the
        // raises below, which every manager honours, and so does a sibling it may not know.
        if (insertAfter != 0 && siblingNameable(insertAfter)) {
            const NativeWindow manager = managerWindow();
            if (manager == 0 || manager != siblingIgnoringManager) {
                QString failure;
                if (siblingRestack(window, insertAfter, topmost, &failure))
                    return true;
                if (!failure.isEmpty()) {
                    if (error)
                        *error = failure;
                    return false;
                }
                siblingIgnoringManager = manager;
            }
        }
        // Raising the window and then, in their order, the windows of its band from the anchor
        // up puts it directly below the anchor and keeps everyone else's order.
        const std::vector<NativeWindow> before = nativeWindowsFrontToBack();
        const qsizetype anchorAt = insertAfter == 0 ? -1 : indexIn(before, insertAfter);
        if (insertAfter != 0 && anchorAt < 0) {
            if (error)
                *error = notCarriedOutText();
            return false;
        }
        std::vector<xcb_window_t> raises{xcb_window_t(window)};
        for (qsizetype at = anchorAt; at >= 0; --at) {
            const NativeWindow other = before[std::size_t(at)];
            if (other == window || ownedBy(other, window) || isTopmost(other) != topmost ||
                factsOf(other).pinHost)
                continue; // a pin's host follows its window, never the manager
            raises.push_back(xcb_window_t(other));
            lastRaised = other;
        }
        if (sendingBlind()) {
            std::vector<x11::RestackRequest> requests;
            for (const xcb_window_t raised : raises)
                requests.push_back({raised, XCB_WINDOW_NONE});
            x11::sendRestackRequests(qtConnection(), x11::rootWindow(), requests);
            qCDebug(stackingTrace).noquote()
                << "raises" << traceList({raises.begin(), raises.end()});
            ++deferredRequests;
            deferredLandmark = {NativeWindow(raises.back()), 0, topmost, true};
            for (const xcb_window_t raised : raises)
                expectRaised(raised);
            return true;
        }
        if (x11::StackingListWatch* watch = x11::StackingListWatch::instance())
            watch->drain();
        ++serverWaitCount;
        if (!x11::requestRaises(qtConnection(), x11::rootWindow(), raises, error))
            return false;
        if (deferring) {
            ++deferredRequests;
            for (const xcb_window_t raised : raises)
                expectRaised(raised);
            return true;
        }
    } else {
        const std::vector<NativeWindow> before = nativeWindowsFrontToBack();
        NativeWindow sibling = insertAfter;
        bool above = false;
        if (insertAfter == 0) {
            // Nothing keeps the bands apart without a manager: a window of the lower band goes
            // below the last topmost window, a topmost one to the very top.
            above = true;
            if (!topmost) {
                for (const NativeWindow other : before) {
                    if (other == window || !isTopmost(other))
                        break;
                    sibling = other;
                    above = false;
                }
            }
        }
        ++serverWaitCount;
        if (!x11::requestRestack(qtConnection(), x11::rootWindow(), xcb_window_t(window),
                                 xcb_window_t(sibling), above, false, error))
            return false;
    }
    // A manager carries the raises out in order, so the last one showing means none of the
    // earlier ones can still land after this move and undo it.
    if (awaitOrder(managed, [&](const std::vector<NativeWindow>& now) {
            return sitsBelow(now, window, insertAfter, topmost) &&
                   (lastRaised == 0 || frontOfBand(now, lastRaised, topmost));
        }))
        return true;
    if (sitsBelow(nativeWindowsFrontToBack(), window, insertAfter, topmost))
        return true;
    if (error)
        *error = notCarriedOutText();
    return false;
}

bool cachedStackCurrentImpl(const detail::CachedPinStackGroup& group);
bool cachedStackOrderImpl(const detail::CachedPinStackGroup& group, NativeWindow insertAfter);

bool inBand(NativeWindow window, bool topmost) {
    const Facts facts = factsOf(window);
    return facts.exists && facts.topmost == topmost;
}

// The scene's order with a pin's host directly above its window.
void expectHostAbove(const detail::CachedPinStackGroup& group) {
    const qsizetype at = indexIn(scene->list, group.host);
    if (at >= 0)
        scene->list.erase(scene->list.begin() + at);
    const qsizetype owner = indexIn(scene->list, group.owner);
    scene->list.insert(scene->list.begin() + std::max<qsizetype>(owner, 0), group.host);
}

// A pin's host is override-redirect: no window manager moves it, so it is put directly above
// its window's frame by the server itself.
bool placeHostAboveOwner(const detail::CachedPinStackGroup& group, NativeWindow insertAfter,
                         QString* error) {
    if (sendingBlind()) {
        if (!factsOf(group.host).pinHost)
            return moveBelow(group.host, insertAfter, group.topmost, error);
        // Directly above the frame the scene read; where the manager puts the frame later,
        // the host follows it.
        if (const NativeWindow frame = scene->frameOf(group.owner)) {
            x11::RestackRequest request{xcb_window_t(group.host), xcb_window_t(frame)};
            request.configure = true;
            request.above = true;
            x11::sendRestackRequests(qtConnection(), x11::rootWindow(), {request});
            qCDebug(stackingTrace).noquote() << "host" << Qt::hex << group.host << "above"
                                             << frame;
        }
        expectHostAbove(group);
        return true;
    }
    serverWaitCount += 2;
    if (!x11::pinDisplayHost(qtConnection(), xcb_window_t(group.host)))
        return moveBelow(group.host, insertAfter, group.topmost, error);
    if (!x11::stackPinHostAbove(qtConnection(), xcb_window_t(group.host),
                                xcb_window_t(group.owner), error))
        return false;
    // The host follows its window's frame wherever the manager puts it later.
    if (deferring && scene->managed)
        expectHostAbove(group);
    return true;
}

// The pin's controls, front to back as the order reads now; false when the group changed.
bool collectPinGroup(detail::CachedPinStackGroup& group) {
    if (!cachedStackCurrentImpl(group))
        return false;
    const std::vector<NativeWindow> all = nativeWindowsFrontToBack();
    if (all.size() > controlWalkLimit)
        return false;
    for (const NativeWindow window : all) {
        if (window == group.host || ownerOf(window) != group.owner)
            continue;
        if (detail::cachedStackParticipant(window, group.topmost) && !factsOf(window).transparent)
            group.controls.push_back(window);
    }
    return cachedStackCurrentImpl(group);
}

// Moving a pin moves its controls with it: an order holds only where each pin's controls still
// stand directly above it, as a manager may carry the pin's move out apart from theirs.
bool pinGroupsHold(const std::vector<StackWindow>& records) {
    for (const StackWindow& record : records) {
        if (record.window == record.widgetWindow)
            continue;
        detail::CachedPinStackGroup group;
        group.owner = record.widgetWindow;
        group.host = record.window;
        group.topmost = isTopmost(group.owner);
        if (!collectPinGroup(group) || !cachedStackOrderImpl(group, 0))
            return false;
    }
    return true;
}

// Moves one participant directly below `insertAfter`. `moved` tells whether anything changed
// place, so a failed restack can say which windows left their slots.
bool positionStackWindow(const StackWindow& record, NativeWindow insertAfter, bool* moved,
                         QString* error) {
    CachedStackTiming timing(record.widget, "sorvaniPinDisplayStackPositionNs",
                             "sorvaniPinDisplayStackPositionCalls");
    *moved = false;
    if (insertAfter != 0) {
        const NativeWindow named = displayOwnerOf(insertAfter);
        if (named != 0 && named != record.widgetWindow && cachedStackHost(named) == insertAfter)
            insertAfter = named; // another pin's host: go below that pin's whole group
    }
    if (!currentStackWindow(record) || (insertAfter != 0 && !inBand(insertAfter, record.topmost))) {
        if (error)
            *error = QStringLiteral("A window changed while it was restacked.");
        return false;
    }
    if (record.window == record.widgetWindow) {
        if (sitsBelow(nativeWindowsFrontToBack(), record.window, insertAfter, record.topmost))
            return true;
        *moved = true;
        QString failure;
        if (!moveBelow(record.window, insertAfter, record.topmost, &failure)) {
            qWarning().noquote() << failure;
            if (error)
                *error = failure;
            return false;
        }
        if (!currentStackWindow(record)) {
            if (error)
                *error = QStringLiteral("A window changed while it was restacked.");
            return false;
        }
        return true;
    }

    detail::CachedPinStackGroup group;
    group.owner = record.widgetWindow;
    group.host = record.window;
    group.topmost = isTopmost(group.owner);
    const auto changed = [error] {
        if (error)
            *error = QStringLiteral("A pinned image's windows changed while they were restacked.");
        return false;
    };
    if (!collectPinGroup(group))
        return changed();
    if (insertAfter == group.owner || insertAfter == group.host ||
        std::find(group.controls.begin(), group.controls.end(), insertAfter) !=
            group.controls.end())
        return changed();
    if (insertAfter != 0 && !inBand(insertAfter, group.topmost))
        return changed();
    // A group asked to the top of its band must also be there, not merely contiguous.
    const NativeWindow first = group.controls.empty() ? group.host : group.controls.front();
    if (cachedStackOrderImpl(group, insertAfter) &&
        (insertAfter != 0 || sitsBelow(nativeWindowsFrontToBack(), first, 0, group.topmost)))
        return true;
    *moved = true;
    // A manager raises a window with the windows it owns, in their order, so the group moves as
    // one and nothing comes between the pin and its chrome on the way; the host follows.
    if ((!sitsBelow(nativeWindowsFrontToBack(), group.owner, insertAfter, group.topmost) &&
         !moveBelow(group.owner, insertAfter, group.topmost, error)) ||
        !placeHostAboveOwner(group, insertAfter, error))
        return false;
    // Controls left behind go frontmost first, each below the one before, so the group reads in
    // order after every move. A manager may leave some of them (openbox raises only the windows
    // it keeps in the owner's layer), so a plan that cannot read the order back moves them all.
    const bool guessed = deferring && windowManaged();
    NativeWindow above = insertAfter;
    for (const NativeWindow control : group.controls) {
        if (!detail::cachedStackParticipant(control, group.topmost) ||
            ownerOf(control) != group.owner)
            return changed();
        const bool placed =
            !guessed && sitsBelowGroup(nativeWindowsFrontToBack(), control, above, group.topmost);
        if (!placed && !moveBelow(control, above, group.topmost, error))
            return false;
        above = control;
    }
    if (!cachedStackOrderImpl(group, insertAfter)) {
        if (error)
            *error = QStringLiteral("A pinned image's windows did not read back in order.");
        return false;
    }
    return true;
}

bool cachedStackCurrentImpl(const detail::CachedPinStackGroup& group) {
    if (!detail::cachedStackParticipant(group.owner, group.topmost) ||
        !detail::cachedStackParticipant(group.host, group.topmost))
        return false;
    if (cachedHostOf(group.owner) != group.host || displayOwnerOf(group.host) != group.owner ||
        ownerOf(group.host) != group.owner)
        return false;
    for (const NativeWindow control : group.controls) {
        if (!detail::cachedStackParticipant(control, group.topmost) ||
            ownerOf(control) != group.owner)
            return false;
    }
    return true;
}

bool cachedStackOrderImpl(const detail::CachedPinStackGroup& group, NativeWindow insertAfter) {
    if (!cachedStackCurrentImpl(group))
        return false;
    const std::vector<NativeWindow> list = nativeWindowsFrontToBack();
    std::vector<NativeWindow> expected = group.controls;
    expected.push_back(group.host);
    expected.push_back(group.owner);
    const qsizetype first = indexIn(list, expected.front());
    if (first < 0)
        return false;
    if (insertAfter != 0 && (first == 0 || list[std::size_t(first - 1)] != insertAfter))
        return false;
    for (std::size_t offset = 0; offset < expected.size(); ++offset) {
        const std::size_t at = std::size_t(first) + offset;
        if (at >= list.size() || list[at] != expected[offset])
            return false;
    }
    return true;
}

// A pin's controls and their owner, as a call to stack them reads them.
struct ControlRecords {
    StackWindow owner;
    std::vector<StackWindow> controls;
    QSet<NativeWindow> participants;
    QSet<NativeWindow> controlWindows;
};

bool collectControlRecords(QWidget* owner, const std::vector<QWidget*>& controls,
                           ControlRecords& records) {
    std::vector<StackWindow> ownerRecords;
    if (!collectStackWindows({owner}, ownerRecords) || ownerRecords.size() != 1)
        return false;
    records.owner = ownerRecords.front();
    if (!collectStackWindows(controls, records.controls))
        return false;
    for (const StackWindow& control : records.controls) {
        if (ownerOf(control.widgetWindow) != records.owner.widgetWindow ||
            control.topmost != records.owner.topmost)
            return false;
        records.participants.insert(control.window);
        records.controlWindows.insert(control.window);
    }
    records.participants.insert(records.owner.widgetWindow);
    return true;
}

// A pin display host naming a participant that owns it moves with that participant.
bool hostOfParticipant(const ControlRecords& records, NativeWindow window) {
    if (!ours(window))
        return false;
    const NativeWindow named = displayOwnerOf(window);
    return named != 0 && records.participants.contains(named) && ownerOf(window) == named;
}

// The controls, bottom to top, stand directly above their owner, passing over display hosts.
bool controlsAboveOwnerHold(const ControlRecords& records) {
    std::vector<StackWindow> expected(records.controls.rbegin(), records.controls.rend());
    expected.push_back(records.owner);
    if (!stackOrderMatches(expected))
        return false;
    const std::vector<NativeWindow> after = nativeWindowsFrontToBack();
    qsizetype at = indexIn(after, records.owner.window);
    QSet<NativeWindow> passed;
    for (const StackWindow& control : records.controls) {
        --at;
        while (at >= 0 && !passed.contains(after[std::size_t(at)]) &&
               hostOfParticipant(records, after[std::size_t(at)])) {
            passed.insert(after[std::size_t(at)]);
            --at;
        }
        if (at < 0 || after[std::size_t(at)] != control.window)
            return false;
    }
    return true;
}

QString stoppedText(std::size_t moved, std::size_t total, const QString& reason) {
    return QStringLiteral("Window stacking failed after moving %1 of %2 windows: %3")
        .arg(moved)
        .arg(total)
        .arg(reason);
}

} // namespace

namespace detail {

bool cachedStackParticipant(NativeWindow window, bool topmost) {
    if (window == 0 || !ours(window))
        return false;
    const Facts facts = factsOf(window);
    return facts.exists && facts.viewable && !facts.minimized && facts.topmost == topmost;
}

bool cachedStackCurrent(const CachedPinStackGroup& group) {
    return cachedStackCurrentImpl(group);
}

bool cachedStackOrder(const CachedPinStackGroup& group, NativeWindow insertAfter) {
    return cachedStackOrderImpl(group, insertAfter);
}

std::uint64_t windowManagerWaits() {
    return managerWaitCount;
}

std::uint64_t stackingServerWaits() {
    return serverWaitCount;
}

} // namespace detail

namespace {
void applyAskedOrder(std::vector<QWidget*>& frontToBack);
std::vector<QWidget*> participantsFrontToBack(const std::vector<QWidget*>& widgets);
void supersedeOrders();
void supersedeControls(const QWidget* owner);
} // namespace

std::vector<QWidget*> windowsFrontToBack(const std::vector<QWidget*>& widgets) {
    if (!onApplicationThread())
        return {};
    CachedStackTiming timing(cachedProfileTarget(widgets), "sorvaniPinDisplayStackSnapshotNs",
                             "sorvaniPinDisplayStackSnapshotCalls");
    std::vector<QWidget*> result = participantsFrontToBack(widgets);
    if (nativeWindowStacking())
        applyAskedOrder(result);
    return result;
}

bool restackWindowsFrontToBack(const std::vector<QWidget*>& frontToBack, StackReport* report) {
    const auto refuse = [report](const QString& reason) {
        if (report)
            report->error = reason;
        return false;
    };
    if (report)
        *report = {};
    if (!onApplicationThread())
        return refuse(QStringLiteral("Window stacking requires the application thread."));
    CachedStackTiming timing(cachedProfileTarget(frontToBack), "sorvaniPinDisplayStackRestoreNs",
                             "sorvaniPinDisplayStackRestoreCalls");
    if (!nativeWindowStacking())
        return refuse(x11::unavailableText());
    supersedeOrders();
    SceneScope sceneScope;
    std::vector<StackWindow> records;
    if (!collectStackWindows(frontToBack, records))
        return refuse(QStringLiteral("A window to restack is no longer current."));
    if (records.empty())
        return true;

    bool otherSeen = false;
    for (const StackWindow& record : records) {
        if (!record.topmost)
            otherSeen = true;
        else if (otherSeen)
            return refuse(QStringLiteral("Topmost windows must come before the others."));
    }
    QSet<NativeWindow> targets;
    QSet<NativeWindow> widgetWindows;
    for (const StackWindow& record : records) {
        targets.insert(record.window);
        widgetWindows.insert(record.widgetWindow);
    }
    for (const StackWindow& record : records) {
        if (ownedByParticipant(record.widgetWindow, widgetWindows))
            return refuse(QStringLiteral("A window to restack is owned by another of them."));
    }

    // Plan on one snapshot: the participants keep the slots they hold among foreign windows.
    struct Step {
        const StackWindow* record;
        NativeWindow anchor;
    };
    std::vector<Step> plan;
    const std::vector<NativeWindow> snapshot = nativeWindowsFrontToBack();
    for (const bool band : {true, false}) {
        std::vector<const StackWindow*> ordered;
        for (const StackWindow& record : records) {
            if (record.topmost == band)
                ordered.push_back(&record);
        }
        std::size_t next = 0;
        NativeWindow anchor = 0;
        for (const NativeWindow window : snapshot) {
            if (targets.contains(window)) {
                if (isTopmost(window) != band)
                    continue;
                if (next >= ordered.size())
                    return refuse(QStringLiteral("The window order changed while it was read."));
                plan.push_back({ordered[next], anchor});
                anchor = ordered[next]->window;
                ++next;
            } else if (widgetWindows.contains(window) ||
                       ownedByParticipant(window, widgetWindows)) {
                continue;
            } else if (isTopmost(window) == band) {
                anchor = window;
            }
        }
    }
    if (plan.size() != records.size())
        return refuse(QStringLiteral("The window order changed while it was read."));

    ScopedStackMutation mutation(records);
    std::size_t movedCount = 0;
    for (const Step& step : plan) {
        bool moved = false;
        QString reason;
        const bool placed = positionStackWindow(*step.record, step.anchor, &moved, &reason);
        if (moved) {
            ++movedCount;
            if (report)
                report->moved.push_back(step.record->widget);
            if (stacking_seam::afterWindowMoved)
                stacking_seam::afterWindowMoved(step.record->widget);
        }
        if (!placed)
            return refuse(stoppedText(movedCount, records.size(), reason));
    }
    if (!stackOrderMatches(records))
        return refuse(stoppedText(movedCount, records.size(),
                                  QStringLiteral("the order did not read back as requested.")));
    return true;
}

bool stackControlsAboveOwner(QWidget* owner, const std::vector<QWidget*>& controls,
                             QString* error) {
    if (!onApplicationThread())
        return false;
    CachedStackTiming timing(owner, "sorvaniPinDisplayStackControlsNs",
                             "sorvaniPinDisplayStackControlsCalls");
    if (!nativeWindowStacking()) {
        if (error)
            *error = x11::unavailableText();
        return false;
    }
    if (!owner || !participant(owner))
        return true;
    supersedeControls(owner);
    SceneScope sceneScope;
    ControlRecords records;
    if (!collectControlRecords(owner, controls, records))
        return false;
    if (records.controls.empty())
        return true;
    const StackWindow& ownerRecord = records.owner;
    const std::vector<StackWindow>& controlRecords = records.controls;

    const std::vector<NativeWindow> list = nativeWindowsFrontToBack();
    NativeWindow anchor = 0;
    {
        QSet<NativeWindow> seen;
        for (qsizetype at = indexIn(list, ownerRecord.window) - 1; at >= 0; --at) {
            const NativeWindow window = list[std::size_t(at)];
            if (seen.contains(window))
                break;
            seen.insert(window);
            if (records.controlWindows.contains(window) || hostOfParticipant(records, window))
                continue;
            anchor = window;
            break;
        }
    }
    if (anchor != 0 && isTopmost(anchor) != ownerRecord.topmost)
        anchor = 0;

    {
        std::vector<StackWindow> ownerRecords{ownerRecord};
        ScopedStackMutation mutation(ownerRecords);
        for (auto control = controlRecords.rbegin(); control != controlRecords.rend(); ++control) {
            bool moved = false;
            if (!currentStackWindow(ownerRecord) ||
                !positionStackWindow(*control, anchor, &moved, nullptr))
                return false;
            anchor = control->window;
        }
    }
    return controlsAboveOwnerHold(records);
}

// ---- Asking without waiting -------------------------------------------------------------------

namespace {

// A deferred request. One at a time is left to the manager: the next is planned only once the
// order of the one before has read back (or its time is up), so no plan starts from an order
// that requests still on their way are about to change. Plans and checks run on the scenes
// the reader thread posts, never on a question to the server.
struct PendingOrder {
    const void* key = nullptr;
    std::vector<QPointer<QWidget>> windows;
    // An order made on the scene planned on: none is asked until it is planned.
    std::shared_ptr<std::vector<QPointer<QWidget>>> arranged;
    std::function<bool()> plan;  // sends the requests; false when refused
    std::function<bool()> holds; // reads the order again
    std::function<void(bool)> outcome;
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t planAfter = 0;  // the scene to plan on shows this mark
    std::uint64_t checkAfter = 0; // the scene to check on shows the requests sent
    Landmark landmark;
    bool landmarkBefore = false; // the scene planned on showed it: it cannot tell the landing
    bool sent = false; // with the manager; only the first may be
    bool retried = false;
    bool sibling = false;
};

std::vector<PendingOrder> pendingOrders;
const char frontToBackKey = 0; // one order of them all: a newer request replaces an older
QPointer<QTimer> pendingTimer;
bool planning = false; // a plan of a request runs the blocking forms

std::chrono::steady_clock::time_point managerDeadline() {
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(detail::windowManagerRestackTimeoutMs);
}

void settlePending();

void takePostedScene(const x11::StackingScene& read) {
    if (read.generation < posted.generation)
        return;
    PostedScene next;
    next.valid = true;
    next.generation = read.generation;
    next.managed = read.managed;
    next.manager = read.manager;
    next.list.assign(read.list.begin(), read.list.end());
    for (const x11::WindowInfo& info : read.infos)
        next.facts.emplace(NativeWindow(info.window), factsFrom(info));
    for (const auto& [client, frame] : read.frames)
        next.frames.emplace(client, frame);
    posted = std::move(next);
    settlePending();
}

x11::StackingReader* stackingReader() {
    if (x11::StackingReader* reader = x11::StackingReader::instance())
        return reader;
    return x11::StackingReader::start(factProperties(), takePostedScene);
}

bool landmarkShown(const Landmark& landmark, const std::vector<NativeWindow>& list) {
    if (landmark.window == 0)
        return true;
    if (landmark.raise)
        return frontOfBand(list, landmark.window, landmark.topmost);
    return sitsBelow(list, landmark.window, landmark.insertAfter, landmark.topmost);
}

// Runs `plan` on the posted scene with every wait on the manager left out; false when it
// refused.
bool sendDeferred(PendingOrder& pending, int* requests) {
    SceneScope sceneScope(posted);
    qCDebug(stackingTrace).noquote()
        << (pending.key == &frontToBackKey ? "plan order" : "plan controls") << "on"
        << posted.generation << traceList(scene->list);
    deferring = true;
    planning = true;
    siblingAsked = false;
    deferredRequests = 0;
    deferredLandmark = {};
    const bool sent = pending.plan();
    planning = false;
    deferring = false;
    pending.sibling = siblingAsked;
    pending.landmark = deferredLandmark;
    pending.landmarkBefore =
        deferredLandmark.window != 0 && landmarkShown(deferredLandmark, posted.list);
    *requests = deferredRequests;
    if (*requests > 0) {
        pending.checkAfter = stackingReader() ? stackingReader()->mark() : 0;
        pending.deadline = managerDeadline();
    }
    return sent;
}

// Whether the order the reader posted after the requests shows them carried out. Before the
// deadline the plan's last request must show too, and only where the scene planned on did not
// show it already: a scene read before the manager came to the requests would pass. After the
// deadline, a manager that placed some window otherwise than the plan expected (openbox moves
// the one window it restacks below a sibling) has had its time.
bool checkPending(const PendingOrder& pending, bool late) {
    if (!posted.valid || posted.generation < pending.checkAfter)
        return false;
    SceneScope sceneScope(posted);
    const bool shown = !pending.landmarkBefore && landmarkShown(pending.landmark, scene->list);
    const bool held = (late || shown) && pending.holds();
    qCDebug(stackingTrace).noquote()
        << (pending.key == &frontToBackKey ? "check order" : "check controls") << "on"
        << posted.generation << "late" << late << "landmark" << shown << "held" << held
        << traceList(scene->list);
    return held;
}

bool gone(const PendingOrder& pending) {
    return std::any_of(pending.windows.begin(), pending.windows.end(),
                       [](const QPointer<QWidget>& window) { return !window; });
}

// Wakes at the deadline of the request with the manager; the reader's scenes wake it sooner.
void armPending() {
    if (pendingOrders.empty() || !pendingOrders.front().sent) {
        if (pendingTimer)
            pendingTimer->stop();
        return;
    }
    if (!pendingTimer) {
        pendingTimer = new QTimer(QCoreApplication::instance());
        pendingTimer->setSingleShot(true);
        QObject::connect(pendingTimer, &QTimer::timeout, settlePending);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        pendingOrders.front().deadline - std::chrono::steady_clock::now());
    pendingTimer->start(int(std::max<long long>(left.count(), 0)) + 1);
}

using Settled = std::vector<std::pair<std::function<void(bool)>, bool>>;

// Plans the first waiting request once a scene shows everything sent before it was made,
// unless one is with the manager already; a request that leaves nothing to the manager
// settles at once.
void sendNext(Settled& settled) {
    while (!pendingOrders.empty() && !pendingOrders.front().sent) {
        PendingOrder& next = pendingOrders.front();
        if (gone(next)) {
            pendingOrders.erase(pendingOrders.begin());
            continue;
        }
        if (!posted.valid || posted.generation < next.planAfter)
            break;
        int requests = 0;
        const bool sent = sendDeferred(next, &requests);
        qCDebug(stackingTrace) << "requests" << requests << "planned" << sent;
        if (requests > 0) {
            // Checked on the real order, even where the plan's own reading of the order it
            // asked for did not come out.
            next.sent = true;
            break;
        }
        settled.emplace_back(std::move(next.outcome), sent);
        pendingOrders.erase(pendingOrders.begin());
    }
}

void settlePending() {
    Settled settled;
    if (!pendingOrders.empty() && pendingOrders.front().sent) {
        PendingOrder& pending = pendingOrders.front();
        bool done = true;
        bool held = false;
        const bool late = std::chrono::steady_clock::now() >= pending.deadline;
        if (gone(pending)) {
            pending.outcome = {};
        } else if (checkPending(pending, late)) {
            held = true;
        } else if (!late) {
            done = false;
        } else if (!pending.retried) {
            // Once more, by raises if the manager ignored the sibling restack, on the latest
            // order the reader posted.
            if (pending.sibling)
                siblingIgnoringManager = posted.manager;
            pending.retried = true;
            int requests = 0;
            const bool sent = sendDeferred(pending, &requests);
            done = requests == 0;
            held = sent && done;
        }
        if (done) {
            qCDebug(stackingTrace) << "settled" << held;
            settled.emplace_back(std::move(pending.outcome), held);
            pendingOrders.erase(pendingOrders.begin());
        }
    }
    sendNext(settled);
    armPending();
    for (auto& [outcome, held] : settled) {
        if (outcome)
            outcome(held);
    }
}

// A blocking call of the same kind stands: older requests still waiting give way to it, and
// the one with the manager is not sent again.
void supersedeRequests(const void* key) {
    if (planning)
        return;
    for (auto pending = pendingOrders.begin(); pending != pendingOrders.end();) {
        if (pending->key != key) {
            ++pending;
        } else if (pending->sent) {
            pending->outcome = {};
            pending->retried = true;
            ++pending;
        } else {
            pending = pendingOrders.erase(pending);
        }
    }
}

void supersedeOrders() {
    supersedeRequests(&frontToBackKey);
}

void supersedeControls(const QWidget* owner) {
    supersedeRequests(owner);
}

// The participants among `widgets` as the server (or the scene of a call) stacks them, front
// first, without the order still being asked for.
std::vector<QWidget*> participantsFrontToBack(const std::vector<QWidget*>& widgets) {
    std::vector<QWidget*> result;
    if (!nativeWindowStacking()) {
        QSet<QWidget*> taken;
        for (QWidget* widget : widgets) {
            if (participant(widget) && !taken.contains(widget)) {
                taken.insert(widget);
                result.push_back(widget);
            }
        }
        return result;
    }
    // A reading, not a plan: the facts of the windows asked about are all it needs.
    std::vector<NativeWindow> asked;
    for (QWidget* widget : widgets) {
        if (participant(widget) && widget->internalWinId())
            asked.push_back(NativeWindow(widget->internalWinId()));
    }
    SceneScope sceneScope(asked);
    std::vector<StackWindow> records;
    if (!collectStackWindows(widgets, records))
        return result;
    QSet<QWidget*> taken;
    for (const NativeWindow window : nativeWindowsFrontToBack()) {
        for (const StackWindow& record : records) {
            if (record.window == window) {
                if (!taken.contains(record.widget.data())) {
                    taken.insert(record.widget.data());
                    result.push_back(record.widget.data());
                }
                break;
            }
        }
    }
    return result;
}

bool requestOrder(const void* key, const std::vector<QWidget*>& windows,
                  std::function<bool()> plan, std::function<bool()> holds,
                  std::function<void(bool)> outcome,
                  std::shared_ptr<std::vector<QPointer<QWidget>>> arranged = {}) {
    x11::StackingReader* reader = stackingReader();
    // A newer request for the same windows replaces an older one; one with the manager
    // already settles without telling anyone.
    supersedeRequests(key);
    PendingOrder pending;
    pending.key = key;
    pending.windows.assign(windows.begin(), windows.end());
    pending.plan = std::move(plan);
    pending.holds = std::move(holds);
    pending.outcome = std::move(outcome);
    pending.arranged = std::move(arranged);
    pending.planAfter = reader->mark();
    pendingOrders.push_back(std::move(pending));
    Settled settled;
    sendNext(settled);
    armPending();
    for (auto& [settledOutcome, held] : settled) {
        if (settledOutcome)
            settledOutcome(held);
    }
    return true;
}

// An order asked for and not yet shown is the one callers plan on: the windows it names take
// the slots they hold among the others in the order asked.
void applyAskedOrder(std::vector<QWidget*>& frontToBack) {
    const auto asked = std::find_if(pendingOrders.rbegin(), pendingOrders.rend(),
                                    [](const PendingOrder& p) { return p.key == &frontToBackKey; });
    if (asked == pendingOrders.rend())
        return;
    const std::vector<QPointer<QWidget>>& order =
        asked->arranged ? *asked->arranged : asked->windows;
    std::vector<QWidget*> named;
    for (const QPointer<QWidget>& window : order) {
        if (window && std::find(frontToBack.begin(), frontToBack.end(), window.data()) !=
                          frontToBack.end() &&
            std::find(named.begin(), named.end(), window.data()) == named.end())
            named.push_back(window.data());
    }
    auto next = named.begin();
    for (QWidget*& window : frontToBack) {
        if (std::find(named.begin(), named.end(), window) != named.end())
            window = *next++;
    }
}

bool settledAtOnce(bool held, const std::function<void(bool)>& outcome) {
    if (held && outcome)
        outcome(true);
    return held;
}

// Under a window manager, with the reader running. Without a manager the server applies a
// request at once, so the blocking form answers before the call returns.
bool askWithoutWaiting() {
    if (!onApplicationThread() || !nativeWindowStacking())
        return false;
    if (posted.valid && x11::StackingReader::instance())
        return posted.managed;
    // Until the reader posts its first scene; it starts only under a manager.
    ++serverWaitCount;
    return x11::windowManagerStacks(qtConnection(), x11::rootWindow()) && stackingReader();
}

std::vector<QWidget*> livingWindows(const std::vector<QPointer<QWidget>>& windows) {
    std::vector<QWidget*> result;
    for (const QPointer<QWidget>& window : windows) {
        if (window)
            result.push_back(window.data());
    }
    return result;
}

// Whether the living ones of `frontToBack` stand in that order, each pin with its group.
bool frontToBackHolds(const std::vector<QPointer<QWidget>>& frontToBack) {
    std::vector<StackWindow> records;
    return collectStackWindows(livingWindows(frontToBack), records) &&
           stackOrderMatches(records) && pinGroupsHold(records);
}

} // namespace

std::size_t detail::pendingStackingRequests() {
    return pendingOrders.size();
}

bool requestWindowsFrontToBack(const std::vector<QWidget*>& frontToBack,
                               std::function<void(bool held)> outcome, StackReport* report) {
    if (!askWithoutWaiting())
        return settledAtOnce(restackWindowsFrontToBack(frontToBack, report), outcome);
    if (report)
        *report = {};
    const std::vector<QPointer<QWidget>> asked(frontToBack.begin(), frontToBack.end());
    return requestOrder(
        &frontToBackKey, frontToBack,
        [asked] { return restackWindowsFrontToBack(livingWindows(asked)); },
        [asked] { return frontToBackHolds(asked); },
        std::move(outcome));
}

bool requestWindowsArranged(const std::vector<QWidget*>& windows, WindowArrangement arrange,
                            std::function<void(bool held)> outcome) {
    if (!askWithoutWaiting()) {
        const std::vector<QWidget*> order = arrange(windowsFrontToBack(windows));
        return settledAtOnce(restackWindowsFrontToBack(order), outcome);
    }
    const std::vector<QPointer<QWidget>> asked(windows.begin(), windows.end());
    auto arranged = std::make_shared<std::vector<QPointer<QWidget>>>();
    return requestOrder(
        &frontToBackKey, windows,
        [asked, arrange = std::move(arrange), arranged] {
            const std::vector<QWidget*> order =
                arrange(participantsFrontToBack(livingWindows(asked)));
            arranged->assign(order.begin(), order.end());
            return restackWindowsFrontToBack(order);
        },
        [arranged] { return frontToBackHolds(*arranged); },
        std::move(outcome), arranged);
}

bool requestControlsAboveOwner(QWidget* owner, const std::vector<QWidget*>& controls,
                               std::function<void(bool held)> outcome, QString* error) {
    if (!owner || !askWithoutWaiting())
        return settledAtOnce(stackControlsAboveOwner(owner, controls, error), outcome);
    const QPointer<QWidget> ownerWindow = owner;
    const std::vector<QPointer<QWidget>> asked(controls.begin(), controls.end());
    std::vector<QWidget*> windows = controls;
    windows.push_back(owner);
    return requestOrder(
        owner, windows,
        [ownerWindow, asked] { return stackControlsAboveOwner(ownerWindow, livingWindows(asked)); },
        [ownerWindow, asked] {
            if (!ownerWindow || !participant(ownerWindow))
                return true;
            ControlRecords records;
            return collectControlRecords(ownerWindow, livingWindows(asked), records) &&
                   (records.controls.empty() || controlsAboveOwnerHold(records));
        },
        std::move(outcome));
}

} // namespace sorvani::platform
