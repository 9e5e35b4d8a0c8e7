#pragma once
// Calls a method of a gRPC server through the grpcurl tool
// (tarvex::Defaults::grpcurl_bin_path) and returns what the tool printed.

#include <string>

#include "tarvex/command_runner.h"

class GRPCurl {
public:
    // `address` is host:port (or [v6-address]:port).
    explicit GRPCurl(const std::string& address);
    ~GRPCurl();

    // Runs the tool with the JSON request `data` and the full method name.
    // No output and status 1, without starting the tool, when the command
    // line does not fit or when the address (letters, digits, "._-:[]") or
    // the method (letters, digits, "._-/") is empty, starts with "-" or holds
    // any other character.
    execute_return exec(const std::string& data, const std::string& method, bool plaintext,
                        bool emit_defaults) const;

    // exec()'s output lines joined; the status is dropped.
    std::string request(const std::string& data, const std::string& method, bool plaintext,
                        bool emit_defaults) const;

private:
    std::string m_address;
};
