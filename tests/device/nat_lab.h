#pragma once
// Two private networks, each behind a masquerading router, and a "public" network with the
// rendezvous relay and a TURN server (coturn), all in network namespaces made for the test:
//
//   client 192.0.2.2 --- 192.0.2.1 router A 203.0.113.2 ---+
//                                                          +--- 203.0.113.1 public (relay, coturn)
//   target 198.51.100.2 --- 198.51.100.1 router B 203.0.113.3 ---+
//
// The public side's default route leads into a sink namespace that drops everything. Every
// address is from the documentation ranges; no namespace has a route out of the machine and
// both ends of every link are in namespaces made here. IPv6 is off inside them, so no other
// address appears. Everything made is removed when the lab goes, also when a
// test fails half-way.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace remote::device::test_peer {

inline constexpr const char* public_address = "203.0.113.1";
inline constexpr std::uint16_t turn_port = 3478;

// The first of the usual places a system program is at.
inline std::string system_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

class NatLab {
public:
    enum class Nat {
        Cone,       // MASQUERADE keeps the source port: the mapping is the same for every peer
        Symmetric,  // MASQUERADE --random-fully: a new port for every peer
    };

    NatLab(const fs::path& dir, Nat nat) : dir_(dir), prefix_("rn" + std::to_string(::getpid()) + "x") {
        ip_ = system_program("ip");
        iptables_ = system_program("iptables");
        if (::geteuid() != 0) {
            skip_ = "network namespaces need root";
            return;
        }
        if (ip_.empty() || iptables_.empty()) {
            skip_ = "ip and iptables are needed for the NAT lab";
            return;
        }
        for (const char* role : {"pub", "ra", "rb", "c", "t", "sink"}) {
            const std::string ns = prefix_ + role;
            if (!run({ip_, "netns", "add", ns})) {
                skip_ = "network namespaces cannot be made here: " + last_output_;
                return;
            }
            made_.push_back(ns);
            // No IPv6 inside: every address there is one of ours.
            in(ns, {system_program("sysctl"), "-qw", "net.ipv6.conf.all.disable_ipv6=1"});
            in(ns, {system_program("sysctl"), "-qw", "net.ipv6.conf.default.disable_ipv6=1"});
            in(ns, {ip_, "link", "set", "lo", "up"});
        }
        const auto pub = ns("pub");
        ok_ = in(pub, {ip_, "link", "add", "br0", "type", "bridge"}) &&
              in(pub, {ip_, "addr", "add", std::string(public_address) + "/25", "dev", "br0"}) &&
              in(pub, {ip_, "link", "set", "br0", "up"}) &&
              // Where the rest of the world would be: a namespace that drops everything, so that
              // what is sent to a private address from here vanishes as on the internet instead
              // of failing at once (a failing send ends the whole TURN allocation that made it).
              link(pub, "w0", ns("sink"), "w1", "203.0.113.129/30", "203.0.113.130/30") &&
              in(pub, {ip_, "route", "add", "default", "via", "203.0.113.130"}) &&
              link(pub, "a0", ns("ra"), "a1", "", "203.0.113.2/25") &&
              link(pub, "b0", ns("rb"), "b1", "", "203.0.113.3/25") &&
              link(ns("ra"), "c0", ns("c"), "c1", "192.0.2.1/24", "192.0.2.2/24") &&
              link(ns("rb"), "d0", ns("t"), "d1", "198.51.100.1/24", "198.51.100.2/24") &&
              in(pub, {ip_, "link", "set", prefix_ + "a0", "master", "br0"}) &&
              in(pub, {ip_, "link", "set", prefix_ + "b0", "master", "br0"}) &&
              in(ns("c"), {ip_, "route", "add", "default", "via", "192.0.2.1"}) &&
              in(ns("t"), {ip_, "route", "add", "default", "via", "198.51.100.1"}) &&
              router(ns("ra"), prefix_ + "a1", nat) && router(ns("rb"), prefix_ + "b1", nat);
        if (!ok_) error_ = "setting up the NAT lab failed: " + last_output_;
    }
    ~NatLab() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) run({ip_, "netns", "del", *it});
    }
    NatLab(const NatLab&) = delete;
    NatLab& operator=(const NatLab&) = delete;

    // Why the lab cannot be made on this machine (the test skips), or empty.
    const std::string& skip_reason() const { return skip_; }
    // Why making it failed where it could have been made (the test fails), or empty.
    const std::string& error() const { return error_; }

    std::string ns(const std::string& role) const { return prefix_ + role; }
    // A program run inside a namespace.
    std::vector<std::string> inside(const std::string& role, std::vector<std::string> argv) const {
        std::vector<std::string> full{ip_, "netns", "exec", ns(role)};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }

    // Runs `body` on a thread inside the namespace; the threads it starts stay in there too.
    template <class Body>
    void on_thread_inside(const std::string& role, Body body) const {
        const std::string path = "/var/run/netns/" + ns(role);
        std::thread thread([&] {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << path;
            const int entered = ::setns(fd, CLONE_NEWNET);
            ::close(fd);
            ASSERT_EQ(entered, 0) << "setns " << path;
            body();
        });
        thread.join();
    }

private:
    bool run(std::vector<std::string> argv) {
        const fs::path log = dir_ / "lab-command.log";
        Process process(std::move(argv), log);
        const int code = process.wait();
        last_output_ = process.output();
        return code == 0;
    }
    bool in(const std::string& ns, std::vector<std::string> argv) {
        std::vector<std::string> full{ip_, "netns", "exec", ns};
        full.insert(full.end(), argv.begin(), argv.end());
        return run(std::move(full));
    }
    bool link(const std::string& ns_a, const std::string& a, const std::string& ns_b, const std::string& b,
              const std::string& address_a, const std::string& address_b) {
        const std::string name_a = prefix_ + a;
        const std::string name_b = prefix_ + b;
        if (!in(ns_a, {ip_, "link", "add", name_a, "type", "veth", "peer", "name", name_b, "netns", ns_b}))
            return false;
        if (!address_a.empty() && !in(ns_a, {ip_, "addr", "add", address_a, "dev", name_a})) return false;
        if (!address_b.empty() && !in(ns_b, {ip_, "addr", "add", address_b, "dev", name_b})) return false;
        return in(ns_a, {ip_, "link", "set", name_a, "up"}) && in(ns_b, {ip_, "link", "set", name_b, "up"});
    }
    bool router(const std::string& ns, const std::string& outside, Nat nat) {
        std::vector<std::string> rule{iptables_, "-t", "nat", "-A", "POSTROUTING", "-o", outside, "-j", "MASQUERADE"};
        if (nat == Nat::Symmetric) rule.push_back("--random-fully");
        // Like a home router, it takes nothing addressed to itself from outside. Without this
        // a peer's first probe, arriving before the reply mapping exists, leaves a connection
        // entry that blocks the very port the mapping needs.
        return in(ns, {system_program("sysctl"), "-qw", "net.ipv4.ip_forward=1"}) && in(ns, rule) &&
               in(ns, {iptables_, "-A", "INPUT", "-i", outside, "-j", "DROP"});
    }

    fs::path dir_;
    std::string prefix_;
    std::string ip_, iptables_;
    std::vector<std::string> made_;
    std::string skip_, error_, last_output_;
    bool ok_ = false;
};

// coturn on the public network, with one user whose password is made for this run. Its log
// goes out line by line, so that the test can read it while it runs.
struct TurnProcess {
    TurnProcess(const NatLab& lab, const fs::path& dir, const std::string& user, const std::string& password)
        : process(lab.inside("pub", {system_program("stdbuf"),
                                     "-oL",
                                     system_program("turnserver"),
                                     "-v",
                                     "-n",
                                     "--listening-ip",
                                     public_address,
                                     "--relay-ip",
                                     public_address,
                                     "--listening-port",
                                     std::to_string(turn_port),
                                     "--lt-cred-mech",
                                     "--realm",
                                     "remote.test",
                                     "--user",
                                     user + ":" + password,
                                     "--userdb",
                                     (dir / "turndb").string(),
                                     "--pidfile",
                                     (dir / "turn.pid").string(),
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--fingerprint",
                                     "--log-file",
                                     "stdout",
                                     "--simple-log"}),
                  dir / "turn.log") {
        EXPECT_TRUE(process.wait_for("Total UDP servers|IO method|listener opened on", 10s)) << process.output();
    }
    Process process;
};

}  // namespace remote::device::test_peer
