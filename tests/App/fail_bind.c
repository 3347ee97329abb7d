/* Preloaded into the program to make every bind() fail, as when no port can be had. */
#include <errno.h>
#include <sys/socket.h>

int bind(int fd, const struct sockaddr* address, socklen_t length) {
    (void)fd;
    (void)address;
    (void)length;
    errno = EADDRNOTAVAIL;
    return -1;
}
