/*
 * Helpers for building and reading a plan: they write processor lists, name contenders, lay out
 * several pairs as one contender and give the order of slots. None of them changes the plan it is
 * given, so a caller adds the contender that pairs_at_once returns, and takes each label from
 * unique_label before adding the next.
 */
#include "measure/plan.h"

#include <algorithm>

// 0-3,6 for {0, 1, 2, 3, 6}.
std::string processor_list(const std::vector<unsigned>& cpus)
{
    std::string list;
    for (std::size_t i = 0; i < cpus.size();) {
        // i to j is one unbroken run. Only neighbours that rise by one join, so the list should
        // come sorted: {2, 1} gives "2,1", and {0, 1} gives "0-1".
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
            ++j;
        if (!list.empty())
            list += ',';
        list += std::to_string(cpus[i]);
        if (j > i)
            list += '-' + std::to_string(cpus[j]);
        i = j + 1;
    }
    return list;
}

contender_info named_contender(const std::string& label)
{
    return {.label = label, .baseline_name = "the " + label};
}

// A repeated --via, or a point of a sweep named as another contender, is a contender of its own.
std::string unique_label(const plan& p, const std::string& label)
{
    const auto taken = [&](const std::string& l) {
        return std::any_of(p.contenders.begin(), p.contenders.end(), [&](const contender& c) { return c.id.label == l; });
    };
    // With "old" and "old #2" taken, the loop stops at "old #3".
    std::string candidate = label;
    for (int n = 2; taken(candidate); ++n)
        candidate = label + " #" + std::to_string(n);
    return candidate;
}

contender pairs_at_once(
    int n, const std::string& label, const helpers& programs, const carrier& pipe, const placing& where, std::string& note)
{
    contender many{.id = named_contender(label), .through = pipe,
        .figures = {{quantity::total_throughput}, {quantity::each_throughput}}};
    // Two processors a pair, all or nothing: with n = 2 and 0 to 3 allowed, the pairs get 0,1 and
    // 2,3; with three allowed, both pairs share the common placement.
    const std::size_t needed = 2 * static_cast<std::size_t>(n);
    const std::vector<unsigned>& allowed = where.allowed;
    const bool own = where.own_pairs && allowed.size() >= needed;
    for (std::size_t i = 0; i < needed; i += 2) {
        const std::string w = own ? std::to_string(allowed[i]) : where.writer_cpu;
        const std::string r = own ? std::to_string(allowed[i + 1]) : where.reader_cpu;
        many.writers.push_back({{programs.pipefill}, w});
        many.readers.push_back({{programs.pipedrain}, r});
        // The checker takes the reader's processor, as it stands in the reader's place.
        many.checkers.push_back({{programs.blockcheck}, r});
    }
    // own implies that allowed holds at least needed entries, so the range stays inside it.
    if (own)
        note = label + ": each pair on processors of its own, "
            + processor_list(std::vector<unsigned>(allowed.begin(), allowed.begin() + static_cast<long>(needed)));
    else
        note = label + ": the pairs share the placement above ("
            + (where.own_pairs ? std::to_string(allowed.size()) + " processors allowed, " + std::to_string(needed)
                    + " needed for one each"
                               : std::string("as asked"))
            + ")";
    return many;
}

std::vector<contender_info> contender_infos(const plan& p)
{
    std::vector<contender_info> infos;
    for (const contender& c : p.contenders)
        infos.push_back(c.id);
    return infos;
}


std::vector<std::vector<std::size_t>> slots_of(const plan& p)
{
    if (!p.slots.empty())
        return p.slots;
    // Three contenders give {0}, {1}, {2}: no two run at once.
    std::vector<std::vector<std::size_t>> alone;
    for (std::size_t i = 0; i < p.contenders.size(); ++i)
        alone.push_back({i});
    return alone;
}
