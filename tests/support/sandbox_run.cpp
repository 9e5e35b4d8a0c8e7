// tarvex-sandbox: runs one program inside a private mount namespace where
// every fixed path the system writes is private: its own folders
// ("/opt/tarvex", "/etc/init.d", "/firmware", "/dev/shm", "/tmp", ...) are
// fresh tmpfs, and the host folders it writes into ("/usr/bin", "/etc",
// "/var", "/mnt") are copy-on-write overlays, so the host's programs and
// configuration stay readable while nothing the program does reaches the
// host's files. This holds whatever options a test gives; only --host lets
// one of those paths through to the host.
//
// The library reads its settings before main(), so fixtures must be in place
// before the program starts: --file copies them in first.
//
// usage: tarvex-sandbox (--root DIR | --fresh-root TEMPLATE) [--pid] [--net]
//                       [--tmpfs DIR]... [--keep DIR]...
//                       [--overlay DIR]... [--file SRC:DEST]... [--preload LIB]...
//                       [--devpts] [--host DIR]...
//                       -- PROGRAM [ARGS...]
//   --root DIR       an existing directory to build the sandbox's root on
//   --fresh-root TEMPLATE
//                    a new directory made from TEMPLATE (ending in XXXXXX) to
//                    build the root on, removed when the sandbox ends (needs
//                    --pid)
//   --pid            a PID namespace of its own with a small init and a fresh
//                    /proc: every process started inside ends with the
//                    sandbox, which ends with its parent (see
//                    sandbox_pid_namespace.h)
//   --net            a private network namespace with only loopback, up, and
//                    a sysfs of its own (so /sys/class/net shows its devices)
//   --tmpfs DIR      one more empty tmpfs at DIR
//   --keep DIR       a host directory that stays visible even under a tmpfs
//   --overlay DIR    a copy-on-write overlay over the host directory DIR: its
//                    entries stay readable, changes land on a tmpfs (mounts
//                    of directories below DIR on the host are not carried
//                    over; files mounted there, such as a container's
//                    "/etc/hosts", are copied in)
//   --file SRC:DEST  copy SRC to DEST (DEST must lie on a sandbox tmpfs)
//   --preload LIB    add the shared library LIB to the program's LD_PRELOAD
//                    (test doubles of system calls: GPIO, I2C, V4L2, ...); in a
//                    sanitizer build the sanitizer runtime is put first
//   --host DIR       leave the default private path DIR as the host's own, for
//                    the rare test that must see (and may change) the host's
//                    file there
//
// The host is never written to: a missing mount point is made inside an
// overlay (upper layer on tmpfs) of its parent directory.

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox_pid_namespace.h"

namespace fs = std::filesystem;

namespace {

// The system's own folders: empty in every sandbox.
const std::vector<std::string> kDefaultTmpfs = {
    "/opt/tarvex", "/etc/init.d", "/etc/hostapd", "/userdata", "/firmware",
    "/dev/shm",    "/tmp",        "/run",         "/var/log",
};

// Host folders the system writes files into (its scripts in "/usr/bin",
// "/etc/localtime", "/etc/dnsmasq.conf", the updater's mount points in
// "/mnt", ...): readable, but written only in the sandbox.
const std::vector<std::string> kDefaultOverlays = {"/usr/bin", "/etc", "/var", "/mnt"};

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "tarvex-sandbox: %s\n", what.c_str());
    std::exit(125);
}

void check(int rc, const std::string& what)
{
    if (rc != 0)
        die(what + ": " + std::strerror(errno));
}

struct Options {
    std::string root;
    std::string freshRoot;
    bool pid = false;
    bool net = false;
    std::vector<std::string> tmpfs;
    std::vector<std::string> keep;
    std::vector<std::string> overlay;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> preload;
    bool devpts = false;
    std::vector<std::string> host;
    std::vector<char*> argv;
};

Options parse(int argc, char** argv)
{
    Options o;
    int i = 1;
    auto value = [&](const char* opt) -> std::string {
        if (i + 1 >= argc)
            die(std::string(opt) + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--root")
            o.root = value("--root");
        else if (a == "--fresh-root")
            o.freshRoot = value("--fresh-root");
        else if (a == "--pid")
            o.pid = true;
        else if (a == "--net")
            o.net = true;
        else if (a == "--tmpfs")
            o.tmpfs.push_back(value("--tmpfs"));
        else if (a == "--keep")
            o.keep.push_back(value("--keep"));
        else if (a == "--overlay")
            o.overlay.push_back(value("--overlay"));
        else if (a == "--file") {
            std::string f = value("--file");
            auto colon = f.find(':');
            if (colon == std::string::npos)
                die("--file needs SRC:DEST");
            o.files.emplace_back(f.substr(0, colon), f.substr(colon + 1));
        } else if (a == "--preload")
            o.preload.push_back(value("--preload"));
        else if (a == "--devpts")
            o.devpts = true;
        else if (a == "--host")
            o.host.push_back(value("--host"));
        else
            die("unknown option " + a);
    }
    for (; i < argc; ++i)
        o.argv.push_back(argv[i]);
    o.argv.push_back(nullptr);
    if (o.argv.size() < 2)
        die("no program given");
    if (!o.freshRoot.empty() && !o.pid)
        die("--fresh-root needs --pid (the folder is removed after the namespace ends)");
    if (o.freshRoot.empty() && (o.root.empty() || !fs::is_directory(o.root)))
        die("--root must name an existing directory");
    return o;
}

class Sandbox {
public:
    explicit Sandbox(std::string root) : m_root(std::move(root)) {}

    void buildRoot(bool privateTmp)
    {
        check(mount("sandbox-root", m_root.c_str(), "tmpfs", 0, "mode=0755"), "mount root tmpfs");
        m_scratch = m_root + "/.sandbox";
        check(mkdir(m_scratch.c_str(), 0700), "mkdir scratch");
        for (const auto& e : fs::directory_iterator("/")) {
            std::string name = e.path().filename();
            // A sandbox inside a sandbox: the outer one's scratch stays out.
            if (name == ".sandbox")
                continue;
            std::string dst = m_root + "/" + name;
            if (e.is_symlink()) {
                check(symlink(fs::read_symlink(e.path()).c_str(), dst.c_str()), "symlink " + dst);
            } else if (e.is_directory()) {
                check(mkdir(dst.c_str(), 0755), "mkdir " + dst);
                // A private /tmp stays out: it becomes a tmpfs of its own.
                if (name != "tmp" || !privateTmp)
                    check(mount(e.path().c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr),
                          "bind " + e.path().string());
            }
        }
        // The bind of the host's tree holds a copy of this root mount; drop it.
        umount2((m_root + m_root).c_str(), MNT_DETACH);
    }

    // Makes the sandbox path `p` exist without writing to the host.
    void ensureDir(const std::string& p)
    {
        if (fs::is_directory(m_root + p))
            return;
        std::string parent = fs::path(p).parent_path();
        ensureDir(parent);
        if (parent != "/" && !isOurs(parent) && !isShadowed(parent))
            shadow(parent);
        check(mkdir((m_root + p).c_str(), 0755), "mkdir " + p);
    }

    // Makes the host directory `p` copy-on-write inside the sandbox. One that
    // does not exist on the host is made inside an overlay of its parent.
    void overlay(const std::string& p)
    {
        if (!fs::is_directory(p)) {
            ensureDir(p);
            return;
        }
        if (!isShadowed(p))
            shadow(p);
    }

    void mountTmpfs(const std::string& p, const char* mode = "mode=0755")
    {
        check(mount("sandbox-tmpfs", (m_root + p).c_str(), "tmpfs", 0, mode), "tmpfs " + p);
        m_ours.push_back(p);
    }

    // A /proc of the sandbox's own PID namespace: its processes' pids as
    // they see them.
    void mountProc()
    {
        const std::string proc = m_root + "/proc";
        umount2(proc.c_str(), MNT_DETACH);
        check(mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), "mount proc");
    }

    void mountSysfs()
    {
        const std::string sys = m_root + "/sys";
        umount2(sys.c_str(), MNT_DETACH);
        check(mount("sysfs", sys.c_str(), "sysfs", 0, nullptr), "mount sysfs");
    }

    // /dev/ptmx opens a terminal in the devpts instance mounted at the "pts"
    // beside it: this one.
    void mountDevpts()
    {
        ensureDir("/dev/pts");
        check(mount("devpts", (m_root + "/dev/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
                    "newinstance,ptmxmode=0666,mode=0620"),
              "mount devpts");
    }

    void keep(const std::string& hostDir)
    {
        std::error_code ec;
        std::string k = fs::canonical(hostDir, ec);
        if (ec || !fs::is_directory(k))
            return;
        if (fs::exists(m_root + k) && !isOurs(k))
            return;  // already visible through a bind of the host
        fs::create_directories(m_root + k);
        check(mount(k.c_str(), (m_root + k).c_str(), nullptr, MS_BIND | MS_REC, nullptr), "keep " + k);
    }

    void copyIn(const std::string& src, const std::string& dst)
    {
        std::string dir = fs::path(dst).parent_path();
        if (!isOurs(dir))
            die("fixture destination " + dst + " is not on a sandbox tmpfs");
        fs::create_directories(m_root + dir);
        std::error_code ec;
        fs::copy_file(src, m_root + dst, fs::copy_options::overwrite_existing, ec);
        if (ec)
            die("copy " + src + ": " + ec.message());
    }

    void enter(const std::string& cwd)
    {
        check(chroot(m_root.c_str()), "chroot");
        check(chdir(cwd.c_str()), "chdir " + cwd);
    }

    bool isOurs(const std::string& p) const
    {
        for (const auto& o : m_ours)
            if (p == o || p.rfind(o + "/", 0) == 0)
                return true;
        return false;
    }

private:
    bool isShadowed(const std::string& p) const
    {
        for (const auto& s : m_shadows)
            if (p == s)
                return true;
        return false;
    }

    // Lays a copy-on-write overlay over the host directory `p`: new entries
    // land on a tmpfs-backed upper layer, the host's entries stay readable.
    void shadow(const std::string& p)
    {
        std::string base = m_scratch + "/" + std::to_string(m_shadows.size());
        std::string upper = base + "/upper", work = base + "/work";
        fs::create_directories(upper);
        fs::create_directories(work);
        std::string target = m_root + p;
        umount2(target.c_str(), MNT_DETACH);
        std::string opts = "lowerdir=" + p + ",upperdir=" + upper + ",workdir=" + work;
        if (mount("sandbox-overlay", target.c_str(), "overlay", 0, opts.c_str()) == 0)
            copyMountedFiles(p);
        else if (errno == EINVAL)
            bindEntriesOnTmpfs(p, target);
        else
            check(-1, "overlay " + p);
        m_shadows.push_back(p);
    }

    // Newer kernels lay no overlay on sysfs ("maximum fs stacking depth
    // exceeded"): a tmpfs takes the directory's place, each of the host's
    // entries bound back into it, so new entries land on the tmpfs.
    void bindEntriesOnTmpfs(const std::string& p, const std::string& target)
    {
        check(mount("sandbox-tmpfs", target.c_str(), "tmpfs", 0, "mode=0755"), "tmpfs over " + p);
        for (const auto& e : fs::directory_iterator(p)) {
            const std::string dst = target + "/" + e.path().filename().string();
            if (e.is_symlink()) {
                check(symlink(fs::read_symlink(e.path()).c_str(), dst.c_str()), "symlink " + dst);
                continue;
            }
            if (e.is_directory()) {
                check(mkdir(dst.c_str(), 0755), "mkdir " + dst);
            } else {
                const int fd = open(dst.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                check(fd < 0 ? -1 : close(fd), "create " + dst);
            }
            check(mount(e.path().c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr), "bind " + dst);
        }
    }

    // An overlay's lower layer does not cross mounts, so a file the host
    // mounts below `p` (a container's "/etc/hosts" or "/etc/resolv.conf")
    // would show the file underneath; its content is copied up instead.
    void copyMountedFiles(const std::string& p)
    {
        std::ifstream info("/proc/self/mountinfo");
        std::string line;
        while (std::getline(info, line)) {
            std::istringstream fields(line);
            std::string id, parent, dev, root, point;
            fields >> id >> parent >> dev >> root >> point;
            if (point.rfind(p + "/", 0) != 0 || point.find('\\') != std::string::npos)
                continue;
            std::error_code ec;
            if (!fs::is_regular_file(point, ec))
                continue;
            fs::copy_file(point, m_root + point, fs::copy_options::overwrite_existing, ec);
        }
    }

    std::string m_root;
    std::string m_scratch;
    std::vector<std::string> m_ours;
    std::vector<std::string> m_shadows;
};

void loopbackUp()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        die("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    check(ioctl(s, SIOCGIFFLAGS, &ifr), "SIOCGIFFLAGS lo");
    ifr.ifr_flags |= IFF_UP;
    check(ioctl(s, SIOCSIFFLAGS, &ifr), "SIOCSIFFLAGS lo");
    close(s);
}

// LD_PRELOAD for the program: the sanitizer runtime (when this build has one)
// must come before any other preloaded library, then the doubles, then what
// the caller already had.
void setPreload(const std::vector<std::string>& libs)
{
    if (libs.empty())
        return;
    std::string list;
#ifdef TARVEX_SANITIZER_RUNTIME
    list = TARVEX_SANITIZER_RUNTIME;
#endif
    for (const auto& l : libs) {
        std::error_code ec;
        if (!fs::exists(l, ec))
            die("--preload: no such library " + l);
        // Appended piece by piece: gcc 12 at -O3 reports a false overlap
        // (-Wrestrict) inside std::string for `":" + path`.
        if (!list.empty())
            list += ':';
        list += fs::canonical(l).string();
    }
    if (const char* old = std::getenv("LD_PRELOAD"); old && *old)
        list += std::string(":") + old;
    setenv("LD_PRELOAD", list.c_str(), 1);
}

// The default private paths less those a test asked to see as the host's.
std::vector<std::string> withoutHostPaths(const std::vector<std::string>& defaults,
                                          const std::vector<std::string>& host)
{
    std::vector<std::string> kept;
    for (const auto& d : defaults)
        if (std::find(host.begin(), host.end(), d) == host.end())
            kept.push_back(d);
    return kept;
}

void checkHostPaths(const std::vector<std::string>& host)
{
    for (const auto& h : host)
        if (std::find(kDefaultTmpfs.begin(), kDefaultTmpfs.end(), h) == kDefaultTmpfs.end() &&
            std::find(kDefaultOverlays.begin(), kDefaultOverlays.end(), h) == kDefaultOverlays.end())
            die("--host " + h + " is not one of the sandbox's private paths");
}

std::string programDir(const char* prog)
{
    std::string p = prog;
    if (p.find('/') == std::string::npos)
        return {};
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? std::string() : c.parent_path().string();
}

}  // namespace

int main(int argc, char** argv)
{
    Options o = parse(argc, argv);
    checkHostPaths(o.host);
    if (geteuid() != 0)
        die("must run as root (it makes mount namespaces)");

    const std::string cwd = fs::current_path();
    if (!o.freshRoot.empty()) {
        std::string name = o.freshRoot;
        if (!mkdtemp(name.data()))
            die("--fresh-root " + o.freshRoot + ": " + std::strerror(errno));
        o.root = name;
    }
    if (o.pid)
        sandbox::enterPidNamespace(o.freshRoot.empty() ? std::string() : o.root);
    check(unshare(CLONE_NEWNS | (o.net ? CLONE_NEWNET : 0)), "unshare");
    check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");

    Sandbox box(fs::canonical(o.root));
    box.buildRoot(std::find(o.host.begin(), o.host.end(), "/tmp") == o.host.end());

    if (o.net) {
        loopbackUp();
        // sysfs shows the network devices of the namespace that mounts it.
        // Mounted first, so that a --tmpfs below /sys stays visible.
        box.mountSysfs();
    }

    std::vector<std::string> dirs = withoutHostPaths(kDefaultTmpfs, o.host);
    dirs.insert(dirs.end(), o.tmpfs.begin(), o.tmpfs.end());
    std::vector<std::string> overlays = withoutHostPaths(kDefaultOverlays, o.host);
    overlays.insert(overlays.end(), o.overlay.begin(), o.overlay.end());
    // Parents first: an overlay laid over a parent later would hide the one
    // below it.
    std::stable_sort(overlays.begin(), overlays.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    // Every mount point first: an overlay laid later over a parent would hide
    // a tmpfs already mounted below it.
    for (const auto& d : dirs) {
        if (d.empty() || d[0] != '/')
            die("--tmpfs needs an absolute path: " + d);
        box.ensureDir(d);
    }
    // After the parents made above (an overlay laid under one of them would
    // be hidden by it), before the tmpfs mounts (it would hide those).
    for (const auto& d : overlays) {
        if (d.empty() || d[0] != '/')
            die("--overlay needs an absolute path: " + d);
        box.overlay(d);
    }
    for (const auto& d : dirs)
        box.mountTmpfs(d, d == "/tmp" || d == "/dev/shm" ? "mode=1777" : "mode=0755");

    box.keep(cwd);
    box.keep(programDir(o.argv[0]));
    for (const auto& k : o.keep)
        box.keep(k);
    for (const auto& [src, dst] : o.files)
        box.copyIn(src, dst);

    if (o.devpts)
        box.mountDevpts();
    if (o.pid)
        box.mountProc();

    box.enter(cwd);
    setenv("TARVEX_SANDBOX", "1", 1);
    setPreload(o.preload);
    if (o.pid)
        sandbox::runAsInit(o.argv.data());
    execvp(o.argv[0], o.argv.data());
    die(std::string("exec ") + o.argv[0] + ": " + std::strerror(errno));
}
