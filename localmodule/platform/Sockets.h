#pragma once

#include <curl/curl.h>

namespace velmora {

// Bytes that have arrived on a connected socket and wait to be read; 0 when there are none
// or the socket cannot tell.
unsigned long bytesWaiting(curl_socket_t socket);

// Closes a socket that libcurl opened; 0 on success, as libcurl's close callback returns.
int closeSocket(curl_socket_t socket);

}  // namespace velmora
