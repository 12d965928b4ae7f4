/* Stand-in for a macOS tool Linux lacks: appends its path and arguments to the tool log
 * (each followed by NUL, the record ended by a newline, in one write), prints
 * $SANDBOX_STUBS/<name>.out if present and exits with the number in <name>.status (0 when
 * absent). Built by tools/sandbox with -DTOOL_PATH, -DDEFAULT_TOOLLOG and -DDEFAULT_STUBS. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if !defined(TOOL_PATH) || !defined(DEFAULT_TOOLLOG) || !defined(DEFAULT_STUBS)
#error "build with -DTOOL_PATH, -DDEFAULT_TOOLLOG and -DDEFAULT_STUBS"
#endif

enum { SetupFailure = 125 };

static const char* envOr(const char* name, const char* fallback) {
    const char* value = getenv(name);
    return value != NULL && value[0] != '\0' ? value : fallback;
}

static int logArguments(int argc, char** argv) {
    size_t length = strlen(TOOL_PATH) + 2;
    for (int i = 1; i < argc; ++i) {
        length += strlen(argv[i]) + 1;
    }
    char* record = malloc(length);
    if (record == NULL) {
        fputs("sandbox stub: out of memory\n", stderr);
        return -1;
    }
    char* end = stpcpy(record, TOOL_PATH) + 1;
    for (int i = 1; i < argc; ++i) {
        end = stpcpy(end, argv[i]) + 1;
    }
    *end = '\n';
    const char* path = envOr("SANDBOX_TOOLLOG", DEFAULT_TOOLLOG);
    int result = 0;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || write(fd, record, length) != (ssize_t)length) {
        fprintf(stderr, "sandbox stub: cannot log to %s: %s\n", path, strerror(errno));
        result = -1;
    }
    if (fd >= 0) {
        close(fd);
    }
    free(record);
    return result;
}

/* Opens <stubs>/<tool name><suffix>; NULL with errno ENOENT when the test set none. */
static FILE* openCanned(const char* suffix) {
    const char* name = strrchr(TOOL_PATH, '/') + 1;
    char path[4096];
    int n =
        snprintf(path, sizeof path, "%s/%s%s", envOr("SANDBOX_STUBS", DEFAULT_STUBS), name, suffix);
    if (n < 0 || (size_t)n >= sizeof path) {
        errno = ENAMETOOLONG;
        return NULL;
    }
    return fopen(path, "re");
}

/* The exit status a test asked for, 0 by default, -1 when it cannot be read. */
static int cannedStatus(void) {
    FILE* file = openCanned(".status");
    if (file == NULL) {
        return errno == ENOENT ? 0 : -1;
    }
    int status = -1;
    char extra;
    if (fscanf(file, "%d", &status) != 1 || status < 0 || status > 255 ||
        fscanf(file, " %c", &extra) == 1) {
        fprintf(stderr, "sandbox stub: %s.status must hold a number from 0 to 255\n",
                strrchr(TOOL_PATH, '/') + 1);
        status = -1;
    }
    fclose(file);
    return status;
}

static int printCannedOutput(void) {
    FILE* file = openCanned(".out");
    if (file == NULL) {
        return errno == ENOENT ? 0 : -1;
    }
    char buffer[8192];
    size_t n;
    int result = 0;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
        if (fwrite(buffer, 1, n, stdout) != n) {
            result = -1;
            break;
        }
    }
    if (ferror(file) || fflush(stdout) != 0) {
        result = -1;
    }
    fclose(file);
    return result;
}

int main(int argc, char** argv) {
    if (logArguments(argc, argv) != 0) {
        return SetupFailure;
    }
    int status = cannedStatus();
    if (status < 0 || printCannedOutput() != 0) {
        if (status >= 0) {
            fprintf(stderr, "sandbox stub: cannot print the canned output: %s\n", strerror(errno));
        }
        return SetupFailure;
    }
    return status;
}
