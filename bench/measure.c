/* Runs one program and reports what the whole process cost: wall time from
 * the fork to the reaping of the child, its user and system CPU time and its
 * peak resident size, as the kernel accounts them (wait4).
 *
 *   shfw_measure REPORT PROGRAM [ARGUMENT...]
 *
 * The child inherits standard input, output and error and the environment.
 * REPORT gets one "name value" line each: wall_us, user_us, sys_us,
 * maxrss_kib and exit (the child's exit code, or 128 + signal). The runner
 * exits with the child's code, or 126 when it could not run it.
 *
 * Written in C on purpose: the kernel folds the resident size the process had
 * before its exec into the peak it reports, so the runner must stay smaller
 * than anything it measures. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long microseconds(const struct timeval *t) {
    return (long long)t->tv_sec * 1000000LL + (long long)t->tv_usec;
}

static long long monotonic_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + (long long)t.tv_nsec;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s REPORT PROGRAM [ARGUMENT...]\n", argv[0]);
        return 126;
    }
    const long long started = monotonic_ns();
    const pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "shfw_measure: fork: %s\n", strerror(errno));
        return 126;
    }
    if (child == 0) {
        execv(argv[2], argv + 2);
        fprintf(stderr, "shfw_measure: cannot run %s: %s\n", argv[2], strerror(errno));
        _exit(126);
    }
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            fprintf(stderr, "shfw_measure: wait4: %s\n", strerror(errno));
            return 126;
        }
    }
    const long long ended = monotonic_ns();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    FILE *report = fopen(argv[1], "w");
    if (report == NULL) {
        fprintf(stderr, "shfw_measure: cannot write %s: %s\n", argv[1], strerror(errno));
        return 126;
    }
    /* ru_maxrss is in KiB on Linux. */
    fprintf(report, "wall_us %lld\nuser_us %lld\nsys_us %lld\nmaxrss_kib %ld\nexit %d\n",
            (ended - started) / 1000, microseconds(&usage.ru_utime), microseconds(&usage.ru_stime),
            usage.ru_maxrss, code);
    if (fclose(report) != 0) {
        fprintf(stderr, "shfw_measure: cannot write %s\n", argv[1]);
        return 126;
    }
    return code;
}
