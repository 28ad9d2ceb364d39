// clang-format off: winsock2.h before anything that pulls in windows.h.
#include <winsock2.h>
// clang-format on

#include "platform/Sockets.h"

namespace velmora {

unsigned long bytesWaiting(curl_socket_t socket) {
    u_long waiting = 0;
    if (ioctlsocket(socket, FIONREAD, &waiting) != 0) return 0;
    return waiting;
}

int closeSocket(curl_socket_t socket) { return closesocket(socket); }

}  // namespace velmora
