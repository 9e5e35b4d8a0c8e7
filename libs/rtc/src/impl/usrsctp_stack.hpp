#pragma once
// usrsctp's process-wide state: the library set up once without threads of
// its own, the associations it knows by token (its "addresses"), and the clock
// that drives its timers on the GLib loop thread.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rtc::impl {

class SctpTransport;

// Sets usrsctp up once; `output` gets every packet an association sends.
using SctpOutput = int (*)(void* address, void* buffer, std::size_t length, std::uint8_t tos, std::uint8_t setDf);
void initUsrsctp(SctpOutput output);

// The token by which usrsctp names `transport` in its callbacks.
std::uintptr_t registerAssociation(std::weak_ptr<SctpTransport> transport);
void deregisterAssociation(std::uintptr_t token);
std::shared_ptr<SctpTransport> associationOf(std::uintptr_t token);

// An SCTP packet came in or goes out: the clock ticks fast from now on.
void noteSctpActivity();

}  // namespace rtc::impl
