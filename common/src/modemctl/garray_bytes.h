#pragma once
// libqmi hands byte and element lists over as GArrays, and leaves those it
// did not receive null: a null list reads as empty.

#include <glib.h>

#include <cstddef>
#include <cstdint>

namespace qmihelpers {

inline std::size_t lengthOf(const GArray* array)
{
    return array ? array->len : 0;
}

inline const std::uint8_t* bytesOf(const GArray* array)
{
    return array ? reinterpret_cast<const std::uint8_t*>(array->data) : nullptr;
}

}  // namespace qmihelpers
