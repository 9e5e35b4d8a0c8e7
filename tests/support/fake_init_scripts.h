#pragma once
// Recording fake init scripts for service-control tests. Each script appends
// "<script path> <argument>" (e.g. "/etc/init.d/S91hostapd start") to one log
// file and exits with the code chosen for it. Scripts may only be created on
// a tmpfs (the test sandbox's /etc/init.d), never on the host.

#include <string>
#include <vector>

namespace testsupport {

class FakeInitScripts {
public:
    explicit FakeInitScripts(std::string log_path = "/tmp/fake-init-scripts.log");
    ~FakeInitScripts();  // removes the scripts it created and the log

    FakeInitScripts(const FakeInitScripts&) = delete;
    FakeInitScripts& operator=(const FakeInitScripts&) = delete;

    // Creates or replaces the script at `path`.
    void add(const std::string& path, int exit_code = 0);
    // One script, exiting 0, for every service of SystemCtl's init-script
    // table that has one.
    void addAllServices();

    // The recorded runs in order, each "<script path> <argument>".
    std::vector<std::string> calls() const;
    void clearCalls();

private:
    std::string m_log_path;
    std::vector<std::string> m_created;
};

}  // namespace testsupport
