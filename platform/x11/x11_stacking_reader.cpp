/*
 * Runs a worker thread that sleeps until the manager's client list or the reader's own mark
 * changes, then reads a whole scene over a private connection and queues it to the application
 * object's thread. The start fills in connection, atoms, mark window and event masks before the
 * worker exists, so the worker reads them without a lock. Requests for a fresh scene travel
 * through the server: the GUI thread writes a growing number on the mark window, and the worker
 * sees that property change. Shutdown goes through a stop flag and a pipe that ends the worker's
 * sleep.
 */
#include "platform/x11/x11_stacking_reader.h"

#include "platform/application_thread.h"
#include "platform/x11/x11_pin_stacking.h"
#include "platform/x11/x11_reply.h"

#include <QCoreApplication>
#include <QHash>
#include <QSet>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace sorvani::platform::x11 {
namespace {

constexpr const char* displayOwnerProperty = "SorvaniPinDisplayOwner";
constexpr const char* markProperty = "SORVANI_STACKING_MARK";

std::mutex hookMutex;
std::function<void(const std::vector<xcb_window_t>&)> readHook; // behind hookMutex

// One reader for the process. `tried` stays set after a failure and after stopReader, so a second
// start is not attempted.
std::unique_ptr<StackingReader> reader;
bool tried = false;

void stopReader() {
    reader.reset();
}

} // namespace

// Owns everything the worker touches. It stays at one heap address while the worker runs, because
// the worker holds a raw pointer to it.
struct StackingReader::Thread {
    PrivateConnection connection;
    xcb_window_t markWindow = XCB_WINDOW_NONE;
    xcb_atom_t markAtom = XCB_ATOM_NONE;
    xcb_atom_t listAtom = XCB_ATOM_NONE;
    xcb_atom_t checkAtom = XCB_ATOM_NONE;
    xcb_atom_t ownerAtom = XCB_ATOM_NONE;
    std::vector<ExtraProperty> extra;
    QObject* receiver = nullptr;
    // The worker polls end 0 and the destructor writes to end 1; -1 marks an end that was never
    // opened.
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread worker;

    ~Thread() {
        // The flag is set before the byte is written, so a worker woken by the byte finds it. The
        // join comes before the descriptors close and the connection goes, as the worker uses
        // both. A start given up halfway has no worker and only closes descriptors.
        if (worker.joinable()) {
            stopping = true;
            const char byte = 1;
            [[maybe_unused]] const ssize_t written = ::write(wake[1], &byte, 1);
            worker.join();
        }
        for (const int descriptor : wake) {
            if (descriptor >= 0)
                ::close(descriptor);
        }
    }

    // Takes in what has arrived without asking the server.
    void takeEvents(bool& listChanged, bool& marked) {
        // The flags are only ever raised here, so a change noticed by an earlier call is kept
        // until run() clears it.
        while (xcb_generic_event_t* raw = xcb_poll_for_event(connection.get())) {
            Reply<xcb_generic_event_t> event(raw);
            if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY)
                continue;
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(raw);
            if (notify->window == connection.root && notify->atom == listAtom)
                listChanged = true;
            else if (notify->window == markWindow && notify->atom == markAtom)
                marked = true;
        }
    }

    // The four requests go out before the first reply is awaited, so they cost one round trip
    // together, and the server handles them in the order sent.
    StackingScene read() {
        xcb_connection_t* c = connection.get();
        const xcb_window_t root = connection.root;
        StackingScene scene;
        // The mark first: everything read after it shows at least what Qt had sent by then.
        const auto markCookie =
            xcb_get_property(c, 0, markWindow, markAtom, XCB_ATOM_CARDINAL, 0, 2);
        const auto listCookie = xcb_get_property(c, 0, root, listAtom, XCB_ATOM_WINDOW, 0, 1u << 20);
        const auto checkCookie = xcb_get_property(c, 0, root, checkAtom, XCB_ATOM_WINDOW, 0, 1);
        const auto treeCookie = xcb_query_tree(c, root);
        const Reply<xcb_get_property_reply_t> mark(xcb_get_property_reply(c, markCookie, nullptr));
        const Reply<xcb_get_property_reply_t> list(xcb_get_property_reply(c, listCookie, nullptr));
        const Reply<xcb_get_property_reply_t> check(
            xcb_get_property_reply(c, checkCookie, nullptr));
        const std::vector<std::uint32_t> markItems = items32(mark.get(), XCB_ATOM_CARDINAL);
        // The low half comes first, as mark() writes it: items 5 and 1 give 4294967301. Before the
        // first mark the generation stays 0.
        if (markItems.size() >= 2)
            scene.generation = std::uint64_t(markItems[0]) | (std::uint64_t(markItems[1]) << 32);
        const std::vector<std::uint32_t> checkItems = items32(check.get(), XCB_ATOM_WINDOW);
        scene.manager = checkItems.empty() ? xcb_window_t(XCB_WINDOW_NONE) : checkItems.front();
        // Decided by the property's type and format, not its length: a manager that publishes an
        // empty list still counts as managing.
        scene.managed = list && list->type == XCB_ATOM_WINDOW && list->format == 32;
        std::vector<xcb_window_t> clients = items32(list.get(), XCB_ATOM_WINDOW);
        // The manager lists its windows bottom-most first, while a scene runs front to back.
        std::reverse(clients.begin(), clients.end());
        const Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, treeCookie, nullptr));
        std::vector<xcb_window_t> children; // bottom-most first
        if (tree) {
            const xcb_window_t* first = xcb_query_tree_children(tree.get());
            children.assign(first, first + xcb_query_tree_children_length(tree.get()));
        }
        std::function<void(const std::vector<xcb_window_t>&)> hook;
        {
            // The hook is copied under the lock and called outside it, so a slow hook does not
            // block setReadHook and may even call it.
            const std::lock_guard lock(hookMutex);
            hook = readHook;
        }
        if (hook)
            hook(clients);
        std::vector<xcb_window_t> order;
        if (!scene.managed) {
            order.assign(children.rbegin(), children.rend());
        } else {
            QHash<xcb_window_t, xcb_window_t> frames;
            order = mergePinHosts(c, root, clients, children, ownerAtom, &frames, markWindow);
            for (auto found = frames.cbegin(); found != frames.cend(); ++found)
                scene.frames.emplace(found.key(), found.value());
        }
        QSet<xcb_window_t> seen;
        // The first, front-most place of a window wins. The mark window is itself a child of the
        // root, so it is left out.
        for (const xcb_window_t window : order) {
            if (window == markWindow || seen.contains(window))
                continue;
            seen.insert(window);
            scene.list.push_back(window);
        }
        // Asked for the final list, so that `infos` and `list` share their indexes.
        scene.infos = windowInfos(c, root, scene.list, extra);
        return scene;
    }

    // The reader is looked up again when the queued call runs, since it may have been destroyed in
    // the meantime; the scene is then dropped.
    void post(StackingScene scene) {
        QMetaObject::invokeMethod(
            receiver,
            [scene = std::move(scene)] {
                if (StackingReader* current = StackingReader::instance(); current && current->posted)
                    current->posted(scene);
            },
            Qt::QueuedConnection);
    }

    void run() {
        xcb_connection_t* c = connection.get();
        bool listChanged = false;
        bool marked = false;
        while (!stopping && !xcb_connection_has_error(c)) {
            takeEvents(listChanged, marked);
            if (!listChanged && !marked) {
                // poll sees only the socket, not events xcb has already queued, so it may be
                // entered only after takeEvents has emptied the queue. It has no timeout: the
                // server or the wake pipe ends it, and a signal just starts another round.
                pollfd descriptors[2] = {{xcb_get_file_descriptor(c), POLLIN, 0},
                                         {wake[0], POLLIN, 0}};
                if (::poll(descriptors, 2, -1) < 0 && errno != EINTR)
                    return;
                continue;
            }
            // Cleared before the read, so a change that arrives during it counts as new. A mark
            // that arrives then does not hold this scene back, but causes another read after it.
            listChanged = false;
            marked = false;
            StackingScene scene = read();
            takeEvents(listChanged, marked);
            // The manager changed the order during the read: the scene may mix two orders,
            // so only the next, read after that change, is posted.
            if (listChanged)
                continue;
            post(std::move(scene));
        }
    }
};

StackingReader* StackingReader::instance() {
    return reader.get();
}

// The first attempt settles the outcome: later calls get the same reader or null, and their
// arguments are ignored.
StackingReader* StackingReader::start(std::vector<ExtraProperty> extra,
                                      std::function<void(const StackingScene&)> posted) {
    if (tried || !onApplicationThread() || !available())
        return reader.get();
    // Set only after the checks above, so a call from another thread does not use up the single
    // attempt.
    tried = true;
    auto thread = std::make_unique<Thread>();
    thread->connection = openPrivateConnection();
    // From here on an early return destroys `thread`, which closes whatever had been opened.
    if (!thread->connection || ::pipe2(thread->wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    xcb_connection_t* c = thread->connection.get();
    const xcb_window_t root = thread->connection.root;
    const std::vector<xcb_atom_t> names = atoms(
        c, {markProperty, "_NET_CLIENT_LIST_STACKING", "_NET_SUPPORTING_WM_CHECK",
            displayOwnerProperty});
    thread->markAtom = names[0];
    thread->listAtom = names[1];
    thread->checkAtom = names[2];
    thread->ownerAtom = names[3];
    thread->extra = std::move(extra);
    // An input-only window that is never mapped carries the marks.
    thread->markWindow = xcb_generate_id(c);
    // Values follow the mask bits from low to high: override-redirect, which keeps a window
    // manager from handling the window, then the event mask.
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    const xcb_void_cookie_t created = xcb_create_window_checked(
        c, XCB_COPY_FROM_PARENT, thread->markWindow, root, -1, -1, 1, 1, 0,
        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
        XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    const std::uint32_t rootMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Event masks are kept per client, so this selection on the root leaves the one made by Qt's
    // connection alone.
    const xcb_void_cookie_t watched =
        xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &rootMask);
    if (!checkRequest(c, created, QStringLiteral("Watch the window stacking")) ||
        !checkRequest(c, watched, QStringLiteral("Watch the window stacking")))
        return nullptr;
    // Without either atom the worker could not recognise the event that should wake it.
    if (names[0] == XCB_ATOM_NONE || names[1] == XCB_ATOM_NONE)
        return nullptr;
    thread->receiver = QCoreApplication::instance();
    if (!thread->receiver)
        return nullptr;
    std::unique_ptr<StackingReader> made(new StackingReader);
    made->markWindow = thread->markWindow;
    made->markAtom = thread->markAtom;
    made->posted = std::move(posted);
    // Moving the unique_ptr below does not move the Thread, so this pointer stays valid. The
    // worker starts once all its fields are filled.
    Thread* running = thread.get();
    running->worker = std::thread([running] { running->run(); });
    made->thread = std::move(thread);
    reader = std::move(made);
    // Joined before the application object goes, so no scene is posted to it afterwards.
    qAddPostRoutine(stopReader);
    return reader.get();
}

// Without a connection nothing is sent and the previous mark is returned. Marks replace each
// other, so several set before a read are answered by one scene that carries the newest.
std::uint64_t StackingReader::mark() {
    xcb_connection_t* qt = connection();
    if (!qt)
        return marked;
    ++marked;
    const std::uint32_t value[] = {std::uint32_t(marked), std::uint32_t(marked >> 32)};
    xcb_change_property(qt, XCB_PROP_MODE_REPLACE, markWindow, markAtom, XCB_ATOM_CARDINAL, 32,
                        2, value);
    // Otherwise the mark could wait in the output buffer and the worker would not wake.
    xcb_flush(qt);
    return marked;
}

void StackingReader::setReadHook(std::function<void(const std::vector<xcb_window_t>&)> hook) {
    const std::lock_guard lock(hookMutex);
    // A read that has already copied the old hook still calls it once.
    readHook = std::move(hook);
}

// Defined where Thread is a complete type, which unique_ptr needs in order to delete it.
StackingReader::~StackingReader() = default;

} // namespace sorvani::platform::x11
