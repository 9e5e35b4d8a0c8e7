#pragma once
// The local relay's connection path: "/connect?name=N&partnerName=P" as a
// whole, N and P runs of characters other than white space (space, \t, \n,
// \v, \f, \r). N ends at the last "&partnerName=" that leaves P non-empty.
// Nothing is decoded. Equal in its results to the ECMAScript pattern
// "^/connect\?name=(\S+)&partnerName=(\S+)$", in linear time and constant
// stack (the regex engine recurses once per character of the path).

#include <optional>
#include <string>
#include <string_view>

struct RelayPath {
    std::string name;
    std::string partnerName;
};

std::optional<RelayPath> matchRelayPath(std::string_view path);
