/*
 * Makes the secret that a cell's two ends share, and tells contenders run between hosts from local
 * ones.
 */
#include "hosts/cell_protocol.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

std::string cell_secret()
{
    unsigned char bytes[CELL_SECRET_DIGITS / 2];
    // getrandom may give fewer bytes than asked, so each call fills on from got.
    for (std::size_t got = 0; got < sizeof bytes;) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "getrandom");
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : bytes) {
        // High half first: byte 0xa7 becomes "a7".
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

const host_link* link_of(const contender& c)
{
    return dynamic_cast<const host_link*>(c.through.elsewhere.get());
}
