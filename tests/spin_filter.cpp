/* A --via filter for the tests: copies standard input to standard output in
   1 MiB blocks, and for each block copies argv[1] bytes more within itself
   (the block again, as often as it takes), so that a filter a little slower
   is one number more. More of the same work, not a spin of so many
   nanoseconds: on a busy machine the memory slows a copy, and a fixed spin
   would be a share of the stream's time that moves with the machine. */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    static char block[1 << 20];
    static char again[1 << 20];
    const long long extra = argc > 1 ? atoll(argv[1]) : 0;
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
        for (long long left = extra; left > 0;) {
            const size_t part = left < (long long)got ? (size_t)left : got;
            memcpy(again, block, part);
            // The copy is kept though nothing reads it: the compiler may not drop it.
            __asm__ volatile("" : : "r"(again) : "memory");
            left -= (long long)part;
        }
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
