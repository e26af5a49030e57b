// UnitList: the unit results of an operation in unit order, owned until they become one long text,
// so that a failure part-way through deletes the units already made; and the loops that make such
// lists from every unit of a text, or of two texts at once.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "ostrel/data/long_text.h"

namespace ostrel::fhe {

template <class U>
class UnitList {
public:
    void add(std::unique_ptr<U> unit) { units_.push_back(std::move(unit)); }
    void add(U* unit) { units_.emplace_back(unit); }
    int size() const { return static_cast<int>(units_.size()); }

    // The long text of every unit, which takes them over; the list is left empty.
    std::unique_ptr<LongText<U>> gather() {
        std::vector<U*> raw;
        raw.reserve(units_.size());
        for (const auto& unit : units_) raw.push_back(unit.get());
        auto text = std::make_unique<LongText<U>>(raw);
        for (auto& unit : units_) unit.release();
        units_.clear();
        return text;
    }

private:
    std::vector<std::unique_ptr<U>> units_;
};

// The long text of apply(unit i of `text`) for every unit, one lane a unit after joining the lanes.
template <class R, class Core, class Text, class Apply>
std::unique_ptr<LongText<R>> on_lanes(Core& core, Text& text, Apply apply) {
    UnitList<R> units;
    core.join_lanes();
    for (int i = 0; i < text.unit_count(); ++i) {
        units.add(apply(text.unit(i)));
        core.next_lane();
    }
    return units.gather();
}

// The two long texts of apply(unit i of a, unit i of b), which gives a pair of new units, one lane a
// pair after joining the lanes.
template <class R, class Core, class Text, class Apply>
std::pair<std::unique_ptr<LongText<R>>, std::unique_ptr<LongText<R>>> pairs_on_lanes(Core& core, Text& a, Text& b,
                                                                                     Apply apply) {
    UnitList<R> firsts, seconds;
    core.join_lanes();
    for (int i = 0; i < a.unit_count(); ++i) {
        const auto pair = apply(a.unit(i), b.unit(i));
        std::unique_ptr<R> x(pair.first), y(pair.second);
        firsts.add(std::move(x));
        seconds.add(std::move(y));
        core.next_lane();
    }
    return {firsts.gather(), seconds.gather()};
}

}  // namespace ostrel::fhe
