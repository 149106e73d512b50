// LD_PRELOAD shim for the API benchmark: binds each TCP socket that connects to 127.0.0.1
// to a source address 127.0.0.2 onwards, taking QV_SOURCES (default 1) in turn, so that one
// load generator comes from several addresses.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/socket.h>

int connect(int fd, const struct sockaddr* to, socklen_t length)
{
    static int (*real)(int, const struct sockaddr*, socklen_t);
    static atomic_uint next;
    if (!real)
        real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
    const char* sources = getenv("QV_SOURCES");
    const unsigned count = sources ? (unsigned)atoi(sources) : 1;
    if (to->sa_family == AF_INET && count > 1
        && ((const struct sockaddr_in*)to)->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        struct sockaddr_in from = {.sin_family = AF_INET};
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + atomic_fetch_add(&next, 1) % count);
        bind(fd, (const struct sockaddr*)&from, sizeof from);
    }
    return real(fd, to, length);
}
