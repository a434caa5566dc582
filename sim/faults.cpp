#include "sim/faults.h"

namespace vortan_sim {

namespace {

template <class T>
void put_on_top(std::optional<T> &to, const std::optional<T> &aimed) {
    if (aimed) {
        to = aimed;
    }
}

template <class K, class V>
void put_on_top(std::map<K, V> &to, const std::map<K, V> &aimed) {
    for (const auto &[key, value] : aimed) {
        to[key] = value;
    }
}

template <class K>
void put_on_top(std::set<K> &to, const std::set<K> &aimed) {
    to.insert(aimed.begin(), aimed.end());
}

} // namespace

HubFaults HubFaults::with(const HubFaults &aimed) const {
    HubFaults f = *this;
    put_on_top(f.irq, aimed.irq);
    put_on_top(f.irq_never_after, aimed.irq_never_after);
    put_on_top(f.fail, aimed.fail);
    put_on_top(f.corrupt_at, aimed.corrupt_at);
    put_on_top(f.refuse, aimed.refuse);
    put_on_top(f.corrupt, aimed.corrupt);
    put_on_top(f.miswrite, aimed.miswrite);
    return f;
}

} // namespace vortan_sim
