#pragma once
// The relay's TLS identity for this run: an ECDSA P-256 certificate signed by
// its own key, made at start-up. The relay server reads it from in-memory
// files (the key never touches a disk); the device's own local signalling
// client pins exactly this certificate, whatever host name it dials.

#include <string>

struct RelayCertificate {
    std::string certificatePem;
    // "/proc/self/fd/N" paths of sealed memory files, open for the process's life.
    std::string certificatePath;
    std::string keyPath;
};

// Throws std::runtime_error when OpenSSL or the memory files fail.
RelayCertificate makeRelayCertificate();
