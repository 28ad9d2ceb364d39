#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/Sockets.h"

namespace velmora {

unsigned long bytesWaiting(curl_socket_t socket) {
    int waiting = 0;
    if (ioctl(socket, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<unsigned long>(waiting);
}

int closeSocket(curl_socket_t socket) { return close(socket); }

}  // namespace velmora
