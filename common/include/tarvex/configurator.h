#pragma once
// A store backed by one file. Every store's constructor takes the file's path
// and a flag `noInit`, and loads the file at once unless the flag is set.

class ConfiguratorI {
public:
    virtual ~ConfiguratorI() = default;

    // Loads the backing file into memory: 0 on success, -1 on failure.
    virtual int init() = 0;
    // Writes the memory state to the backing file: 0 on success, -1 on failure.
    virtual int save() = 0;
};
