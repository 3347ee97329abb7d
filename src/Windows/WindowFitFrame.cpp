#include "Windows/WindowFit.h"

#include <QGuiApplication>
#include <QWindow>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#endif

namespace Windows {

#if QT_CONFIG(xcb)
namespace {

template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The application's X connection; none on the offscreen platform, which answers for X11 too.
xcb_connection_t* Connection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_intern_atom_cookie_t AskAtom(xcb_connection_t* c, const char* name) {
    return xcb_intern_atom(c, false, std::strlen(name), name);
}

xcb_atom_t AtomOf(xcb_connection_t* c, xcb_intern_atom_cookie_t cookie) {
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr), std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

Reply<xcb_get_property_reply_t> Property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                         uint32_t length) {
    return {xcb_get_property_reply(c, xcb_get_property(c, false, window, name, type, 0, length), nullptr), std::free};
}

// The window manager lists the requests it answers on the root window; one that does not list this one
// would leave us waiting for nothing.
bool Answers(xcb_connection_t* c, xcb_window_t root, xcb_atom_t supportedAtom, xcb_atom_t request) {
    const auto supported = Property(c, root, supportedAtom, XCB_ATOM_ATOM, 4096);
    if (!supported || supported->format != 32)
        return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(supported.get()));
    const int count = xcb_get_property_value_length(supported.get()) / 4;
    return std::find(atoms, atoms + count, request) != atoms + count;
}

} // namespace
#endif

std::optional<QMargins> FrameMarginsBeforeShow(QWindow& window) {
#if QT_CONFIG(xcb)
    xcb_connection_t* c = Connection();
    if (!c)
        return std::nullopt;
    const auto id = static_cast<xcb_window_t>(window.winId());
    // Asked all at once: each answer waited for in turn would cost the start a round trip.
    const auto geometryCookie = xcb_get_geometry(c, id);
    const auto supportedCookie = AskAtom(c, "_NET_SUPPORTED");
    const auto requestCookie = AskAtom(c, "_NET_REQUEST_FRAME_EXTENTS");
    const auto extentsCookie = AskAtom(c, "_NET_FRAME_EXTENTS");
    const Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr), std::free);
    const xcb_atom_t supported = AtomOf(c, supportedCookie);
    const xcb_atom_t request = AtomOf(c, requestCookie);
    const xcb_atom_t extents = AtomOf(c, extentsCookie);
    if (!geometry || !Answers(c, geometry->root, supported, request))
        return std::nullopt;

    // The window manager answers by setting the extents on the window, without mapping it.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = id;
    message.type = request;
    xcb_send_event(c, false, geometry->root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);

    // Asked again rather than waited for as an event: Qt reads this connection's events on a thread of its
    // own. A window manager answers in a round trip or two; one that is stuck costs the start this limit.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    do {
        const auto answer = Property(c, id, extents, XCB_ATOM_CARDINAL, 4);
        if (answer && answer->format == 32 && xcb_get_property_value_length(answer.get()) == 16) {
            // Left, right, top, bottom.
            const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(answer.get()));
            return QMargins(static_cast<int>(v[0]), static_cast<int>(v[2]), static_cast<int>(v[1]),
                            static_cast<int>(v[3]));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
#else
    Q_UNUSED(window);
    return std::nullopt;
#endif
}

std::optional<QMargins> FrameMarginsShown(QWindow& window) {
#if QT_CONFIG(xcb)
    xcb_connection_t* c = Connection();
    if (!c)
        return std::nullopt;
    const auto id = static_cast<xcb_window_t>(window.winId());
    // The frame is the window manager's window just below the root that holds ours.
    xcb_window_t frame = id;
    xcb_window_t root = XCB_WINDOW_NONE;
    for (;;) {
        const Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, frame), nullptr), std::free);
        if (!tree)
            return std::nullopt;
        root = tree->root;
        if (tree->parent == root || tree->parent == XCB_WINDOW_NONE)
            break;
        frame = tree->parent;
    }
    if (frame == id)
        return std::nullopt;
    const auto frameCookie = xcb_get_geometry(c, frame);
    const auto ownCookie = xcb_get_geometry(c, id);
    const auto placeCookie = xcb_translate_coordinates(c, id, root, 0, 0);
    const Reply<xcb_get_geometry_reply_t> outer(xcb_get_geometry_reply(c, frameCookie, nullptr), std::free);
    const Reply<xcb_get_geometry_reply_t> own(xcb_get_geometry_reply(c, ownCookie, nullptr), std::free);
    const Reply<xcb_translate_coordinates_reply_t> place(xcb_translate_coordinates_reply(c, placeCookie, nullptr),
                                                         std::free);
    if (!outer || !own || !place)
        return std::nullopt;
    const int border = 2 * outer->border_width;
    const int left = place->dst_x - outer->x;
    const int top = place->dst_y - outer->y;
    return QMargins(left, top, outer->width + border - own->width - left, outer->height + border - own->height - top);
#else
    Q_UNUSED(window);
    return std::nullopt;
#endif
}

} // namespace Windows
