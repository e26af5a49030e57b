// UnitList: the unit results of an operation in unit order, owned until they become one long text,
// so that a failure part-way through deletes the units already made.
#pragma once

#include <memory>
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

}  // namespace ostrel::fhe
