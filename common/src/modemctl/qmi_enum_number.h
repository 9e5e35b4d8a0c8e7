#pragma once
// The number held by an enumeration field of a libqmi record or argument.
// libqmi stores whatever number the modem sent; C++ must not read it through
// the enumeration type when it lies outside the enumeration's values, so it
// is copied out as a number.

#include <cstdint>
#include <cstring>

namespace qmihelpers {

template <typename E>
uint32_t raw(const E& field)
{
    static_assert(sizeof(E) == sizeof(uint32_t), "libqmi enumerations are 32-bit");
    uint32_t v;
    std::memcpy(&v, &field, sizeof v);
    return v;
}
template <typename E>
E rawEnum(const E& field)
{
    return static_cast<E>(raw(field));
}

}  // namespace qmihelpers
