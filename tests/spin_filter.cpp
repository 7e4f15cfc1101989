/* A --via filter for the tests: copies standard input to standard output in
   1 MiB blocks, spinning argv[1] nanoseconds of its own processor time for
   each block, so that a filter a little slower is one number more. Its own
   time, not the wall clock's: on a busy processor a spin by the clock would
   count the time others took from it as its work, and do less of it. */
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

static long long now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv)
{
    static char block[1 << 20];
    const long long spin = argc > 1 ? atoll(argv[1]) : 0;
    for (;;) {
        size_t got = 0;
        while (got < sizeof block) {
            ssize_t n = read(0, block + got, sizeof block - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return 1;
            if (n == 0)
                break;
            got += (size_t)n;
        }
        if (got == 0)
            return 0;
        const long long until = now() + spin;
        while (now() < until)
            ;
        for (size_t put = 0; put < got;) {
            ssize_t n = write(1, block + put, got - put);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return 1;
            put += (size_t)n;
        }
        if (got < sizeof block)
            return 0;
    }
}
