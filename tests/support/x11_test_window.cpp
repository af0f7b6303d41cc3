// A window of another X client for the platform tests. It opens its own connection, creates one
// top-level window, maps it, prints the window id in decimal on a line of its own and then
// waits until its standard input closes (or it is killed).
//
//   sorvani_test_window [--geometry X,Y,W,H] [--color RRGGBB] [--type NAME] [--state NAME]...
//                       [--iconic] [--override-redirect] [--excluded] [--name TEXT]
//
// --type and --state take the suffix of the EWMH atom (dock, utility, normal; above, hidden).

#include <xcb/xcb.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Blocks for the reply and gives XCB_ATOM_NONE when there is none. The 0 argument makes the server
// create a name that does not exist yet.
xcb_atom_t internAtom(xcb_connection_t* c, const std::string& name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.c_str()), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

// Turns an option's suffix into the form the atoms use, so "dock" ends up as
// _NET_WM_WINDOW_TYPE_DOCK. The cast matters because toupper is undefined for negative char
// values.
std::string upper(std::string text) {
    for (char& ch : text)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

} // namespace

int main(int argc, char** argv) {
    int x = 0, y = 0, width = 100, height = 100;
    std::uint32_t color = 0x808080;
    std::string type, name = "sorvani test window";
    std::vector<std::string> states;
    bool iconic = false, overrideRedirect = false, excluded = false;
    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        // Null for the last argument, so an option that lacks its value matches no branch and is
        // reported as unknown, with status 2.
        const char* value = index + 1 < argc ? argv[index + 1] : nullptr;
        if (option == "--geometry" && value) {
            // All four numbers are required: "10,20,300" reads only three and exits with 2.
            if (std::sscanf(value, "%d,%d,%d,%d", &x, &y, &width, &height) != 4)
                return 2;
            ++index;
        } else if (option == "--color" && value) {
            // Read as hexadecimal and handed to the server as the raw background pixel value, with
            // no colour lookup.
            color = std::uint32_t(std::strtoul(value, nullptr, 16));
            ++index;
        } else if (option == "--type" && value) {
            type = value;
            ++index;
        } else if (option == "--state" && value) {
            states.push_back(value);
            ++index;
        } else if (option == "--name" && value) {
            name = value;
            ++index;
        } else if (option == "--iconic") {
            iconic = true;
        } else if (option == "--override-redirect") {
            overrideRedirect = true;
        } else if (option == "--excluded") {
            excluded = true;
        } else {
            std::fprintf(stderr, "sorvani_test_window: unknown option %s\n", option.c_str());
            return 2;
        }
    }

    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "sorvani_test_window: cannot connect\n");
        return 1;
    }
    // Walks to the screen that the display name selected, so the window opens on the same screen
    // as other clients using that name.
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int index = 0; index < screenNumber && screens.rem; ++index)
        xcb_screen_next(&screens);
    xcb_screen_t* screen = screens.data;

    const xcb_window_t window = xcb_generate_id(c);
    // The values must stand in the order of their mask bits, background pixel before
    // override-redirect, whatever order the mask below is written in.
    const std::uint32_t values[] = {color, overrideRedirect ? 1u : 0u};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, std::int16_t(x),
                      std::int16_t(y), std::uint16_t(width), std::uint16_t(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        std::uint32_t(name.size()), name.c_str());

    // WM_NORMAL_HINTS: the position and size are the user's, so a manager keeps them.
    std::uint32_t hints[18] = {};
    // The flags say which fields count. Position and size go into the next four, so --geometry
    // 10,20,300,200 fills them with those numbers, and the rest of the 18 stay zero and unclaimed.
    hints[0] = 1u | 2u; // USPosition | USSize
    hints[1] = std::uint32_t(x);
    hints[2] = std::uint32_t(y);
    hints[3] = std::uint32_t(width);
    hints[4] = std::uint32_t(height);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    if (iconic) {
        // The flag vouches only for the third field, the initial state; the input field before it
        // stays undeclared.
        const std::uint32_t wmHints[9] = {2u /* StateHint */, 0, 3u /* IconicState */};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS,
                            32, 9, wmHints);
    }
    if (!type.empty()) {
        const xcb_atom_t typeAtom = internAtom(c, "_NET_WM_WINDOW_TYPE_" + upper(type));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, internAtom(c, "_NET_WM_WINDOW_TYPE"),
                            XCB_ATOM_ATOM, 32, 1, &typeAtom);
    }
    // A client may write its state directly only before the window is mapped. Afterwards the
    // window manager owns the property and changes go through messages to the root, so this must
    // stay above the map request.
    if (!states.empty()) {
        std::vector<xcb_atom_t> stateAtoms;
        for (const std::string& state : states)
            stateAtoms.push_back(internAtom(c, "_NET_WM_STATE_" + upper(state)));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, internAtom(c, "_NET_WM_STATE"),
                            XCB_ATOM_ATOM, 32, std::uint32_t(stateAtoms.size()), stateAtoms.data());
    }
    if (excluded) {
        const std::uint32_t one = 1;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window,
                            internAtom(c, "SORVANI_CAPTURE_EXCLUDED"), XCB_ATOM_CARDINAL, 32, 1,
                            &one);
    }
    xcb_map_window(c, window);
    // The reply's content does not matter. The server handles requests in order, so once it
    // arrives the window and its properties exist and another client can use the printed id. A
    // window manager may still be working on the map, so the id does not promise a visible window.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::printf("%u\n", window);
    std::fflush(stdout);

    // Waits without a timeout on both standard input and the X connection, so either one ending
    // wakes the loop.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0)
            break;
        // A closed pipe also sets revents, and the read then returns 0 and ends the loop. Bytes
        // that do arrive are read and dropped.
        if (fds[0].revents) {
            char buffer[64];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                break;
        }
        // Empties the queue and reads the socket, otherwise waiting input would keep poll
        // returning at once.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c))
            std::free(event);
        // A broken connection yields no events but can leave its descriptor ready, so without this
        // check the loop would spin.
        if (xcb_connection_has_error(c))
            break;
    }
    xcb_destroy_window(c, window);
    xcb_disconnect(c);
    return 0;
}
