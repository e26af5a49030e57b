// TextInterface: the view through which engines treat unit texts and long texts alike: a noun
// for messages, a unit count and the one extra value that travels with a text.
#pragma once

#include <string>

#include "ostrel/data/data_interface.h"

namespace ostrel::fhe {

class TextInterface : public virtual DataInterface {
public:
    virtual ~TextInterface() = default;
    // The noun input checks put after " input "; it must read well with a plural s.
    virtual std::string type_name() const = 0;
    virtual int unit_count() const = 0;
    virtual int extra_value() const = 0;
};

}  // namespace ostrel::fhe
