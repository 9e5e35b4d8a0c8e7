#pragma once
// Turns the viewers' bitrate reports into means handed to a result
// callback. A report whose "available" value is 32 or less is dropped; each
// accepted report is drained at once, so each mean covers that one report.
// Any number of threads may call addBitrate(); the callback runs on the
// caller's thread, never twice at once, with the controller's lock held
// (it must not call back into the controller).

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class AdaptiveBitrateController {
public:
#pragma pack(push, 1)
    struct BitrateInfoData {
        std::uint8_t enabled;
        std::int32_t available;
        std::int32_t incoming;
    };

    // 9 bytes, copied bytewise. Arithmetic wraps in 32 bits; a division by
    // 0 gives 0 and INT32_MIN / -1 gives INT32_MIN.
    struct BitrateInfo {
        std::uint8_t enabled = 1;
        std::int32_t available = -1;
        std::int32_t incoming = -1;

        BitrateInfo() = default;
        explicit BitrateInfo(BitrateInfoData data);
        BitrateInfo(std::int32_t available, std::int32_t incoming);

        BitrateInfo& operator+=(const BitrateInfo& other);
        BitrateInfo& operator-=(const BitrateInfo& other);
        BitrateInfo& operator/=(const BitrateInfo& other);
        BitrateInfo& operator/=(int n);
        BitrateInfo operator+(const BitrateInfo& other) const;
        BitrateInfo operator-(const BitrateInfo& other) const;
        BitrateInfo operator/(const BitrateInfo& other) const;
        // `enabled` is not compared.
        bool operator==(const BitrateInfo& other) const;
        bool operator!=(const BitrateInfo& other) const;
    };
#pragma pack(pop)
    static_assert(sizeof(BitrateInfo) == 9);

    using Callback = std::function<void(const BitrateInfo&)>;

    // Set before the first addBitrate(); takes no lock.
    void onCalculated(Callback callback);
    void addBitrate(const BitrateInfo& sample);
    // Drains the queue into its mean ({1, 0, 0} when empty); the caller
    // holds the lock.
    BitrateInfo calculateMean();

private:
    std::deque<BitrateInfo> m_bitrates;
    std::mutex m_mutex;
    Callback m_callback;
};
