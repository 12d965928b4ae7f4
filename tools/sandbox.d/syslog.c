/* The sandbox's system log: receives the datagrams that syslog(3) sends to the socket at
 * SOCKET and appends each to LOG exactly as it arrived, followed by NUL and a newline, in
 * one write. A datagram holding just "sandbox-syslog-sync" is not logged: it is answered
 * with the same text to its sender, so that a reader knows that everything sent before it
 * is in LOG. Binds, then goes to the background; the parent exits 0 once the socket is
 * ready. Usage: syslog SOCKET LOG */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

enum { MaxDatagram = 16 << 20, ReceiveBuffer = 8 << 20 };

static const char kSync[] = "sandbox-syslog-sync";

static int fail(const char* what) {
    fprintf(stderr, "sandbox syslog: %s: %s\n", what, strerror(errno));
    return 1;
}

static void serve(int fd, int log) {
    size_t capacity = 65536;
    char* buffer = malloc(capacity);
    if (buffer == NULL) {
        return;
    }
    for (;;) {
        struct sockaddr_un sender;
        socklen_t senderLength = sizeof sender;
        ssize_t size = recv(fd, buffer, 1, MSG_PEEK | MSG_TRUNC);
        if (size < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((size_t)size > capacity && (size_t)size <= MaxDatagram) {
            char* larger = realloc(buffer, (size_t)size);
            if (larger != NULL) {
                buffer = larger;
                capacity = (size_t)size;
            }
        }
        size = recvfrom(fd, buffer, capacity, 0, (struct sockaddr*)&sender, &senderLength);
        if (size < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((size_t)size == sizeof kSync - 1 && memcmp(buffer, kSync, (size_t)size) == 0) {
            if (senderLength > sizeof(sa_family_t)) {
                sendto(fd, kSync, sizeof kSync - 1, MSG_DONTWAIT, (struct sockaddr*)&sender,
                       senderLength);
            }
            continue;
        }
        struct iovec parts[2] = {{buffer, (size_t)size}, {"\0\n", 2}};
        if (writev(log, parts, 2) < 0) {
            fprintf(stderr, "sandbox syslog: cannot write the log: %s\n", strerror(errno));
        }
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fputs("usage: syslog SOCKET LOG\n", stderr);
        return 2;
    }
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (strlen(argv[1]) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return fail(argv[1]);
    }
    strcpy(address.sun_path, argv[1]);
    int log = open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (log < 0) {
        return fail(argv[2]);
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail("socket");
    }
    int size = ReceiveBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        return fail(argv[1]);
    }
    /* Every process in the sandbox may log, as with a real /dev/log. */
    if (chmod(argv[1], 0666) != 0) {
        return fail(argv[1]);
    }
    pid_t child = fork();
    if (child < 0) {
        return fail("fork");
    }
    if (child > 0) {
        return 0;
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
    }
    serve(fd, log);
    return 1;
}
