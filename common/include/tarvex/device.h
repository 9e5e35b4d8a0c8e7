#pragma once
// A byte-stream device: the interface the serial links are written against.

class Device {
public:
    virtual int open() = 0;
    virtual int close() = 0;
    virtual int reconfigure() = 0;
    virtual bool isOpen() = 0;
    virtual int read(void* buf, unsigned size) = 0;
    virtual int write(const void* data, unsigned len) = 0;
    virtual ~Device() = default;
};
