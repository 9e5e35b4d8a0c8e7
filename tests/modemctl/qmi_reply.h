#pragma once
// Little-endian TLV values for scenarios of the simulated QMI modem.

#include <cstdint>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace qmitest {

class Value {
public:
    Value& u8(unsigned v) { return put(v, 1); }
    Value& u16(unsigned v) { return put(v, 2); }
    Value& u32(uint32_t v) { return put(v, 4); }
    Value& u64(uint64_t v) { return put(v, 8); }
    Value& i8(int v) { return put(static_cast<uint8_t>(v), 1); }
    Value& i16(int v) { return put(static_cast<uint16_t>(v), 2); }
    Value& i32(int32_t v) { return put(static_cast<uint32_t>(v), 4); }
    Value& bytes(std::initializer_list<uint8_t> b)
    {
        for (uint8_t x : b)
            put(x, 1);
        return *this;
    }
    Value& text(const std::string& s)
    {
        for (unsigned char c : s)
            put(c, 1);
        return *this;
    }
    // A text or byte array with its one-byte length first.
    Value& counted(const std::string& s) { return u8(static_cast<unsigned>(s.size())).text(s); }
    Value& counted(std::initializer_list<uint8_t> b) { return u8(static_cast<unsigned>(b.size())).bytes(b); }
    const std::string& hex() const { return m_hex; }

private:
    Value& put(uint64_t v, int n)
    {
        static const char* d = "0123456789abcdef";
        for (int i = 0; i < n; ++i, v >>= 8) {
            m_hex += d[(v >> 4) & 15];
            m_hex += d[v & 15];
        }
        return *this;
    }
    std::string m_hex;
};

inline nlohmann::json tlv(unsigned type, const Value& v)
{
    return {{"type", type}, {"hex", v.hex()}};
}

// A scenario in which `request` ("NAS.GetSignalInfo") is answered with `tlvs`.
inline nlohmann::json replies(const char* request, nlohmann::json tlvs)
{
    return nlohmann::json{{"replies", {{request, std::move(tlvs)}}}};
}
// The same with the TLVs in braces: always an array of them. (Passed on as
// one json, braces around a single TLV copy it in clang but make an array of
// it in gcc.)
inline nlohmann::json replies(const char* request, std::initializer_list<nlohmann::json> tlvs)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& t : tlvs)
        list.push_back(t);
    return replies(request, std::move(list));
}

}  // namespace qmitest
