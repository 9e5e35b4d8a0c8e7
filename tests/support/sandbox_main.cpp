// Test entry point: refuses to run outside tarvex-sandbox, so no test can
// write to the host's fixed paths ("/opt/tarvex", "/etc/init.d", "/dev/shm").

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string namespaceOf(const char* pid)
{
    char buf[128] = {};
    const std::string link = std::string("/proc/") + pid + "/ns/mnt";
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool inSandbox()
{
    const char* marker = std::getenv("TARVEX_SANDBOX");
    const std::string own = namespaceOf("self");
    return marker && std::string(marker) == "1" && !own.empty() && own != namespaceOf("1");
}

}  // namespace

int main(int argc, char** argv)
{
    if (!inSandbox()) {
        std::fprintf(stderr, "refusing to run: tests run only inside tarvex-sandbox (see cmake/TarvexTesting.cmake)\n");
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
