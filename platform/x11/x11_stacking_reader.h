#pragma once

// The stacking order read on a thread of its own, so the GUI thread plans restacks on it
// without waiting on a busy server. The thread keeps a private connection, watches the
// manager's `_NET_CLIENT_LIST_STACKING`, and reads a whole scene (the order with pin display
// hosts in their places, the facts of every window in it, the manager) whenever that list
// changes or the GUI thread asks; each scene reaches the GUI thread as a queued call.

#include "platform/x11/x11_windows.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace sorvani::platform::x11 {

/// One reading of the stacking order.
struct StackingScene {
    /// The newest mark (see StackingReader::mark) the server had handled before the read: the
    /// scene shows everything Qt's connection sent before that mark.
    std::uint64_t generation = 0;
    bool managed = false;                    // a manager publishes the client stacking list
    xcb_window_t manager = XCB_WINDOW_NONE;  // _NET_SUPPORTING_WM_CHECK
    std::vector<xcb_window_t> list;          // front to back, pin display hosts in place
    std::vector<WindowInfo> infos;           // of each window in `list`, extras as asked
    std::unordered_map<xcb_window_t, xcb_window_t> frames; // client -> its top-level frame
};

class StackingReader {
public:
    /// The reader of this process, started on first use with `extra` read for every window;
    /// null off X11, off the GUI thread, or when no private connection could be opened.
    /// `posted` runs on the GUI thread with each scene read.
    static StackingReader* start(std::vector<ExtraProperty> extra,
                                 std::function<void(const StackingScene&)> posted);
    static StackingReader* instance();

    /// Asks for a scene that shows everything Qt's connection sent so far: marks a window of
    /// the reader through Qt's connection (no round trip) and returns the mark; the scene
    /// whose generation reaches it answers.
    std::uint64_t mark();
    std::uint64_t lastMark() const { return marked; }

    /// Runs on the reader thread between reading the order (given: the manager's list, front
    /// to back) and the rest of a scene, so a test can change the order in the middle of a
    /// read. The program leaves it empty.
    static void setReadHook(std::function<void(const std::vector<xcb_window_t>&)> hook);

    ~StackingReader();
    StackingReader(const StackingReader&) = delete;
    StackingReader& operator=(const StackingReader&) = delete;

private:
    struct Thread;
    StackingReader() = default;
    std::unique_ptr<Thread> thread;
    std::function<void(const StackingScene&)> posted;
    xcb_window_t markWindow = XCB_WINDOW_NONE;
    xcb_atom_t markAtom = XCB_ATOM_NONE;
    std::uint64_t marked = 0;
};

} // namespace sorvani::platform::x11
