/* Runs one program and reports what the whole process cost: wall time from
 * the fork to the reaping of the child, its user and system CPU time and its
 * peak resident size, as the kernel accounts them (wait4).
 *
 *   shfw_measure REPORT PROGRAM [ARGUMENT...]
 *
 * The child inherits standard input, output and error and the environment.
 * REPORT gets one "name value" line each: wall_us, user_us, sys_us,
 * maxrss_kib, own_cpu_us (the user and system CPU time of the child itself,
 * without the processes it waited for, from /proc while it is a zombie, to
 * the kernel's clock tick) and exit (the child's exit code, or 128 +
 * signal). The runner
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

/* The user + system time of process `pid` itself (fields 14 and 15 of
 * /proc/PID/stat, after the command name in parentheses), in microseconds;
 * -1 when it cannot be read. */
static long long own_cpu_us(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *in = fopen(path, "r");
    if (in == NULL) {
        return -1;
    }
    char line[1024];
    const size_t got = fread(line, 1, sizeof line - 1, in);
    fclose(in);
    line[got] = '\0';
    const char *after = strrchr(line, ')');
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    if (after == NULL || sscanf(after + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                                &utime, &stime) != 2) {
        return -1;
    }
    return (long long)((utime + stime) * 1000000ULL / (unsigned long long)sysconf(_SC_CLK_TCK));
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
    /* The child's own time is read while it is a zombie, before wait4 reaps
     * it. */
    siginfo_t info;
    memset(&info, 0, sizeof info);
    while (waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) {
            fprintf(stderr, "shfw_measure: waitid: %s\n", strerror(errno));
            return 126;
        }
    }
    const long long ended = monotonic_ns();
    const long long own = own_cpu_us(child);
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            fprintf(stderr, "shfw_measure: wait4: %s\n", strerror(errno));
            return 126;
        }
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    FILE *report = fopen(argv[1], "w");
    if (report == NULL) {
        fprintf(stderr, "shfw_measure: cannot write %s: %s\n", argv[1], strerror(errno));
        return 126;
    }
    /* ru_maxrss is in KiB on Linux. */
    fprintf(report,
            "wall_us %lld\nuser_us %lld\nsys_us %lld\nmaxrss_kib %ld\nown_cpu_us %lld\nexit %d\n",
            (ended - started) / 1000, microseconds(&usage.ru_utime), microseconds(&usage.ru_stime),
            usage.ru_maxrss, own, code);
    if (fclose(report) != 0) {
        fprintf(stderr, "shfw_measure: cannot write %s\n", argv[1]);
        return 126;
    }
    return code;
}
