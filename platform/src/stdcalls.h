// The standard calls the firmware makes (sleep, usleep, system, the UDP socket calls), as the
// platform serves them. The host build renames the firmware's references to these names, so that
// the rest of the process (libcurl, the TLS library) keeps the C library's own.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

extern "C" {
unsigned int m2mb_host_sleep(unsigned int seconds);
int m2mb_host_usleep(useconds_t usec);
int m2mb_host_system(const char* command);
}

extern "C" {
int m2mb_host_socket(int domain, int type, int protocol);
ssize_t m2mb_host_sendto(int fd, const void* buf, size_t len, int flags,
                         const struct sockaddr* addr, socklen_t addrlen);
ssize_t m2mb_host_recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* addr,
                           socklen_t* addrlen);
int m2mb_host_close(int fd);
}
