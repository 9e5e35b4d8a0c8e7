/*
 * Turns a bytes handler and a text handler into one handler of a message variant, moving the
 * payload into whichever handler matches; if that handler is empty, the message is dropped.
 */
#pragma once
// The two-handler form of onMessage (bytes, text) as one handler.

#include <functional>
#include <utility>

#include "rtc/common.hpp"

namespace rtc::impl {

inline std::function<void(message_variant)> splitMessages(std::function<void(binary)> binaryCallback,
                                                          std::function<void(string)> stringCallback)
{
    return [binaryCallback = std::move(binaryCallback), stringCallback = std::move(stringCallback)](message_variant data) {
        if (auto* bytes = std::get_if<binary>(&data)) {
            if (binaryCallback)
                binaryCallback(std::move(*bytes));
        } else if (stringCallback) {
            // Not binary, so the variant holds a string.
            stringCallback(std::move(std::get<string>(data)));
        }
    };
}

}  // namespace rtc::impl
