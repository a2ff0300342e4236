// Socket helpers of the raw HTTP peers: a listening socket on 127.0.0.1,
// a connection to 127.0.0.1, whole writes, and reading a request head.
#pragma once

#include <cstdint>
#include <string>

namespace http_peers {

// Listens on 127.0.0.1 and a free port; -1 on failure.
int ListenLoopback(uint16_t* port);
// Connects to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(uint16_t port);
// Writes all bytes; false when the peer went away.
bool WriteAll(int fd, const char* data, size_t size);
// Reads up to and including the blank line that ends a request head (at
// most 64 KiB); bytes read past it stay in *extra. False on end or error.
bool ReadHead(int fd, std::string* head, std::string* extra);
// Waits for a connection on listen_fd or a byte on stop_fd; -1 when stopped.
int AcceptOrStop(int listen_fd, int stop_fd);

}  // namespace http_peers
