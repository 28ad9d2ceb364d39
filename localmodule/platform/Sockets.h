#pragma once

#include <curl/curl.h>

#include <QByteArray>

namespace velmora {

// Bytes that have arrived on a connected socket and wait to be read; 0 when there are none
// or the socket cannot tell.
unsigned long bytesWaiting(curl_socket_t socket);

// Closes a socket that libcurl opened; 0 on success, as libcurl's close callback returns.
int closeSocket(curl_socket_t socket);

// The address libcurl is about to connect to: 4 bytes (IPv4) or 16 (IPv6) in network order,
// nothing for another family.
QByteArray addressBytes(const curl_sockaddr& address);

// Opens the socket libcurl asked for, as libcurl itself would.
curl_socket_t openSocket(const curl_sockaddr& address);

}  // namespace velmora
