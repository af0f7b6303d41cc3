// A second X client for tests: grabs one chord on the root window, as another program holding a
// global shortcut would, and lets it go on request.
//   x11_key_holder <keysym, hex> <modifier mask> [all|numlock]
// "all" grabs the chord with every CapsLock/NumLock combination, "numlock" only with NumLock.
// Prints "ready" or "refused <X error code>", then on the line "release" on stdin ungrabs and
// prints "released"; exits at the end of its input.

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

xcb_keycode_t keycodeFor(xcb_connection_t* connection, xcb_keysym_t wanted) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), nullptr);
    if (!mapping)
        return 0;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
    const int perKey = mapping->keysyms_per_keycode;
    xcb_keycode_t found = 0;
    for (int key = 0; key < count && !found; ++key) {
        for (int column = 0; column < perKey; ++column) {
            if (keysyms[key * perKey + column] == wanted) {
                found = xcb_keycode_t(setup->min_keycode + key);
                break;
            }
        }
    }
    std::free(mapping);
    return found;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: x11_key_holder <keysym hex> <modifiers> [all|numlock]\n");
        return 2;
    }
    const auto keysym = xcb_keysym_t(std::strtoul(argv[1], nullptr, 16));
    const auto modifiers = std::uint16_t(std::strtoul(argv[2], nullptr, 0));
    const bool numLockOnly = argc > 3 && std::strcmp(argv[3], "numlock") == 0;

    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "x11_key_holder: no X server\n");
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int index = 0; index < screenNumber && screens.rem; ++index)
        xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;
    const xcb_keycode_t keycode = keycodeFor(connection, keysym);

    std::vector<std::uint16_t> variants;
    if (numLockOnly)
        variants = {std::uint16_t(modifiers | XCB_MOD_MASK_2)};
    else
        variants = {modifiers, std::uint16_t(modifiers | XCB_MOD_MASK_LOCK),
                    std::uint16_t(modifiers | XCB_MOD_MASK_2),
                    std::uint16_t(modifiers | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2)};
    int refusal = 0;
    for (std::uint16_t variant : variants) {
        xcb_generic_error_t* error = xcb_request_check(
            connection, xcb_grab_key_checked(connection, 0, root, variant, keycode,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        if (error && !refusal)
            refusal = error->error_code;
        std::free(error);
    }
    if (refusal)
        std::cout << "refused " << refusal << std::endl;
    else
        std::cout << "ready" << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "release") {
            for (std::uint16_t variant : variants)
                xcb_ungrab_key(connection, keycode, root, variant);
            free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
            std::cout << "released" << std::endl;
        }
    }
    xcb_disconnect(connection);
    return 0;
}
