/*
 * Writes a window's title as UTF-8 straight to the X server over Qt's own connection, and returns
 * without effect on other Qt platforms or when there is no window handle.
 */
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstdlib>
#include <cstring>

#include "platform/ShownTitle.h"

namespace velmora {

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    // With 0 for only_if_exists the server creates an unknown name, so a successful reply carries
    // a usable atom.
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return found;
}

}  // namespace

// X11 takes any title, the empty one too, in the two properties a window manager reads.
void showTitleAsGiven(QWidget* window, const QString& title) {
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !window->windowHandle()) return;
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return;
    const auto id = static_cast<xcb_window_t>(window->winId());
    const QByteArray text = title.toUtf8();
    const xcb_atom_t utf8 = atom(connection, "UTF8_STRING");
    for (xcb_atom_t property : {atom(connection, "_NET_WM_NAME"), xcb_atom_t(XCB_ATOM_WM_NAME)}) {
        if (property == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) continue;
        // Format 8 makes the length a count of bytes: two Cyrillic letters give 4.
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, property, utf8, 8,
                            static_cast<uint32_t>(text.size()), text.constData());
    }
    // xcb buffers requests; unflushed, the new title could wait for later traffic.
    xcb_flush(connection);
}

}  // namespace velmora
