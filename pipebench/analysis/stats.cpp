/*
 * Reduces the values of a run's rounds to one summary, then answers questions from it. summarize
 * picks the interval by how the rounds were ended; judge, uncertainty and relative_half_width read
 * that interval back, each with its own answer when there is none.
 */
#include "analysis/stats.h"

#include <algorithm>
#include <cmath>

summary summarize(const std::vector<double>& values, rounds_kind kind)
{
    summary s;
    s.n = values.size();
    // Returning here leaves the zero defaults and no interval, and keeps the dereference of the
    // minmax_element iterators below valid.
    if (values.empty())
        return s;
    s.median = median(values);
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    s.min = *lo;
    s.max = *hi;
    s.sequential = kind != rounds_kind::fixed;
    s.ci = kind == rounds_kind::fixed   ? median_interval(values)
        : kind == rounds_kind::until_precise ? median_sequence_interval(values)
                                             : ratio_sequence_interval(values);
    s.serial = serial_dependence(values);
    s.trend = rank_trend(values);
    s.drift = find_level_shift(values);
    // The shift has to be looked for first, since a found one changes how the far values are
    // picked.
    s.outliers = s.drift ? outliers(values, *s.drift) : outliers(values);
    return s;
}

verdict judge(const summary& ratio)
{
    return judge(ratio.ci);
}

verdict judge(const std::optional<interval>& ratio_ci)
{
    if (!ratio_ci)
        return verdict::too_few_rounds;
    // Both tests are strict: 0.90 to 0.99 is less, while 0.90 to 1.00 still touches 1 and is no
    // difference.
    if (ratio_ci->high < 1)
        return verdict::less;
    if (ratio_ci->low > 1)
        return verdict::more;
    return verdict::no_difference;
}

std::string verdict_words(verdict v, bool of_a_time)
{
    switch (v) {
    case verdict::less:
        return of_a_time ? "faster" : "lower";
    case verdict::more:
        return of_a_time ? "slower" : "higher";
    case verdict::no_difference:
        return "no difference at this noise";
    case verdict::too_few_rounds:
        break;
    }
    return "too few rounds for an interval";
}

double uncertainty(const summary& s)
{
    if (s.ci)
        return (s.ci->high - s.ci->low) / 2;
    return (s.max - s.min) / 2;
}

std::optional<double> relative_half_width(const summary& s)
{
    if (!s.ci || s.median == 0)
        return std::nullopt;
    return 100 * (s.ci->high - s.ci->low) / 2 / std::fabs(s.median);
}
