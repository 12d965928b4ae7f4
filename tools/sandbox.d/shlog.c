/* The sandbox's /bin/sh: appends the LINE of every "sh -c LINE" to the command log, one
 * write per record ("LINE\0\n") so concurrent shells never interleave, then runs the real
 * shell with the original arguments. Built by tools/sandbox with -DREAL_SHELL and
 * -DDEFAULT_CMDLOG. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if !defined(REAL_SHELL) || !defined(DEFAULT_CMDLOG)
#error "build with -DREAL_SHELL=\"...\" -DDEFAULT_CMDLOG=\"...\""
#endif

/* The command string of a -c invocation, or NULL. Options follow sh(1): clusters of
 * letters after '-' or '+', "-o NAME", and "--" ending them. */
static const char* commandString(int argc, char** argv) {
    int hasC = 0;
    int i = 1;
    while (i < argc && (argv[i][0] == '-' || argv[i][0] == '+') && argv[i][1] != '\0') {
        if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        const char* cluster = argv[i++];
        if (cluster[0] == '-' && strchr(cluster, 'c') != NULL) {
            hasC = 1;
        }
        if (strchr(cluster, 'o') != NULL && i < argc) {
            ++i;
        }
    }
    return hasC && i < argc ? argv[i] : NULL;
}

static void logLine(const char* line) {
    const char* path = getenv("SANDBOX_CMDLOG");
    if (path == NULL || path[0] == '\0') {
        path = DEFAULT_CMDLOG;
    }
    size_t length = strlen(line);
    char* record = malloc(length + 2);
    if (record == NULL) {
        fputs("sandbox sh: out of memory\n", stderr);
        return;
    }
    memcpy(record, line, length);
    record[length] = '\0';
    record[length + 1] = '\n';
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        fprintf(stderr, "sandbox sh: cannot open %s: %s\n", path, strerror(errno));
    } else {
        ssize_t written = write(fd, record, length + 2);
        if (written != (ssize_t)(length + 2)) {
            fprintf(stderr, "sandbox sh: cannot log to %s: %s\n", path,
                    written < 0 ? strerror(errno) : "short write");
        }
        close(fd);
    }
    free(record);
}

int main(int argc, char** argv) {
    const char* line = commandString(argc, argv);
    if (line != NULL) {
        logLine(line);
    }
    execv(REAL_SHELL, argv);
    fprintf(stderr, "sandbox sh: cannot run %s: %s\n", REAL_SHELL, strerror(errno));
    return 127;
}
