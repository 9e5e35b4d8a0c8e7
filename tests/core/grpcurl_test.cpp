// The wrapper runs the tool at its fixed path, so a recording fake takes its
// place on a copy-on-write /usr/bin.
// sandbox: --overlay /usr/bin
#include "tarvex/grpcurl.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "log_capture.h"
#include "tarvex/defaults.h"

namespace {

// The fake script appends each argument it receives to this file. If the file exists, the tool
// ran, and its contents show the exact argv the wrapper built.
const std::string kArgsFile = "/tmp/grpcurl.args";
// Each shell payload in the inputs below tries to create this file, so if it is missing after a
// test, no injected command ran.
const std::string kMarker = "/tmp/pwned";

class GRPCurlTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The fake is written to the configured path, so the test stops here if that path differs.
        // Writing it anywhere else would leave the wrapper calling a tool the test does not
        // control.
        ASSERT_EQ(tarvex::Defaults::grpcurl_bin_path, "/usr/bin/grpcurl");
        // Records every argument on a line of its own, then prints what
        // FAKE_GRPCURL_OUTPUT holds and exits with FAKE_GRPCURL_STATUS.
        testsupport::writeFile(tarvex::Defaults::grpcurl_bin_path,
                               "#!/bin/sh\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " +
                                   kArgsFile +
                                   "; done\n"
                                   "printf '%b' \"$FAKE_GRPCURL_OUTPUT\"\n"
                                   "exit ${FAKE_GRPCURL_STATUS:-0}\n",
                               0755);
        // Removing the record and the marker and clearing both variables makes each test start
        // with a tool that has not yet run, prints nothing and exits 0.
        unlink(kArgsFile.c_str());
        unlink(kMarker.c_str());
        unsetenv("FAKE_GRPCURL_OUTPUT");
        unsetenv("FAKE_GRPCURL_STATUS");
    }

    // True only once the fake has appended at least one argument, so a run with no arguments at
    // all would still read as not started.
    static bool toolStarted() { return access(kArgsFile.c_str(), F_OK) == 0; }
    static std::string recordedArgs() { return testsupport::readFile(kArgsFile); }
};

TEST_F(GRPCurlTest, OptionsOffLeaveTheirPlacesEmpty)
{
    testsupport::LogCapture log;
    GRPCurl grpc("localhost:50051");
    const execute_return result = grpc.exec("{}", "pkg.Svc/Get", false, false);
    EXPECT_EQ(result.status, 0);
    // The logged command keeps an empty slot for each option that is off, which gives three spaces
    // after the path. The recorded argv shows that no empty arguments reach the tool.
    EXPECT_TRUE(log.contains("command: /usr/bin/grpcurl   -d '{}' localhost:50051 pkg.Svc/Get"));
    EXPECT_EQ(recordedArgs(), "-d\n{}\nlocalhost:50051\npkg.Svc/Get\n");
}

TEST_F(GRPCurlTest, OptionsOnComeBeforeTheData)
{
    GRPCurl grpc("[::1]:443");
    grpc.exec(R"({"id":7})", "grpc.health.v1.Health/Check", true, true);
    // The traced order is -plaintext, then -emit-defaults, then -d with its data, then the
    // address, then the method.
    EXPECT_EQ(recordedArgs(), "-plaintext\n-emit-defaults\n-d\n{\"id\":7}\n[::1]:443\ngrpc.health.v1.Health/Check\n");
}

TEST_F(GRPCurlTest, ExecReturnsTheToolsLinesAndStatus)
{
    setenv("FAKE_GRPCURL_OUTPUT", "{\\n  \"status\": \"SERVING\"\\n}\\n", 1);
    setenv("FAKE_GRPCURL_STATUS", "3", 1);
    GRPCurl grpc("host-1.local:50051");
    const execute_return result = grpc.exec("{}", "list", true, false);
    EXPECT_EQ(result.status, 3);
    // printf %b turns each \n in the variable into a newline. The wrapper returns one string per
    // line with the newline kept, so three lines come back, and status 3 passes through unchanged.
    EXPECT_EQ(result.output, (std::vector<std::string>{"{\n", "  \"status\": \"SERVING\"\n", "}\n"}));
}

TEST_F(GRPCurlTest, RequestJoinsTheLinesAndDropsTheStatus)
{
    setenv("FAKE_GRPCURL_OUTPUT", "{\\n  \"a\": 1\\n}\\n", 1);
    setenv("FAKE_GRPCURL_STATUS", "1", 1);
    GRPCurl grpc("localhost:50051");
    // request concatenates the lines and ignores the nonzero status of 1.
    EXPECT_EQ(grpc.request("{}", "pkg.Svc/Get", true, false), "{\n  \"a\": 1\n}\n");
}

TEST_F(GRPCurlTest, RequestOnSilentToolIsEmpty)
{
    GRPCurl grpc("localhost:50051");
    EXPECT_EQ(grpc.request("{}", "pkg.Svc/Get", true, false), "");
    // The tool did run, yet request returns an empty string.
    EXPECT_TRUE(toolStarted());
}

TEST_F(GRPCurlTest, SingleQuotesInDataCannotEndTheQuoting)
{
    GRPCurl grpc("localhost:50051");
    const std::string datas[] = {
        R"({"name":"O'Brien"})",
        "'; touch /tmp/pwned; echo '",
        R"({"cmd":"$(touch /tmp/pwned) `touch /tmp/pwned` \\ \n"})",
    };
    // The record is removed before each case so that each comparison sees only that run. The data
    // must arrive as a single argument, byte for byte, including quotes, backticks, backslashes
    // and the newline.
    for (const auto& data : datas) {
        unlink(kArgsFile.c_str());
        EXPECT_EQ(grpc.exec(data, "pkg.Svc/Set", true, false).status, 0) << data;
        EXPECT_EQ(recordedArgs(), "-plaintext\n-d\n" + data + "\nlocalhost:50051\npkg.Svc/Set\n") << data;
    }
    EXPECT_FALSE(access(kMarker.c_str(), F_OK) == 0);
}

TEST_F(GRPCurlTest, OverlongCommandIsNotRun)
{
    GRPCurl grpc("localhost:50051");
    // The data is over 1100 bytes, so the wrapper reports status 1 with no output and the fake
    // never starts.
    const execute_return result = grpc.exec("{\"blob\":\"" + std::string(1100, 'x') + "\"}", "pkg.Svc/Put", true, true);
    EXPECT_TRUE(result.output.empty());
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(toolStarted());
}

TEST_F(GRPCurlTest, RefusesAddressesOutsideThePlainCharacterSet)
{
    // Rejected here are an empty string, a leading dash, whitespace, a newline, quotes and shell
    // metacharacters.
    const char* addresses[] = {
        "", "-plaintext", "host:1;touch /tmp/pwned", "host 1", "$(touch /tmp/pwned)", "a|b", "h`id`:1", "h'x':1",
        "host:1\ntouch /tmp/pwned",
    };
    for (const char* address : addresses) {
        testsupport::LogCapture log;
        GRPCurl grpc(address);
        const execute_return result = grpc.exec("{}", "pkg.Svc/Get", true, false);
        EXPECT_EQ(result.status, 1) << address;
        EXPECT_TRUE(result.output.empty()) << address;
        EXPECT_TRUE(log.contains(tarvex::level::err, "grpcurl: refusing server address")) << address;
    }
    // Checked once after the loop, this shows that none of the refused addresses reached the tool.
    EXPECT_FALSE(toolStarted());
    EXPECT_FALSE(access(kMarker.c_str(), F_OK) == 0);
}

TEST_F(GRPCurlTest, RefusesMethodsOutsideThePlainCharacterSet)
{
    // The method name follows the same refusal rule: status 1, no output, an error log line and no
    // run.
    const char* methods[] = {
        "", "-d", "pkg.Svc/Get;touch /tmp/pwned", "pkg.Svc/Get touch", "m$(id)", "m>/tmp/pwned", "m&", "m'",
    };
    GRPCurl grpc("localhost:50051");
    for (const char* method : methods) {
        testsupport::LogCapture log;
        const execute_return result = grpc.exec("{}", method, true, false);
        EXPECT_EQ(result.status, 1) << method;
        EXPECT_TRUE(result.output.empty()) << method;
        EXPECT_TRUE(log.contains(tarvex::level::err, "grpcurl: refusing method name")) << method;
    }
    EXPECT_FALSE(toolStarted());
    EXPECT_FALSE(access(kMarker.c_str(), F_OK) == 0);
}

}  // namespace
