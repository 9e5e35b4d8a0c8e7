// The check of update packages' tar entries: any bytes must give an answer,
// never a crash, an endless loop or a read outside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tar_entry_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    checkTarEntries(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
