/*
 * Starts a real OpenSSH server on a loopback port for tests and tears it down again. The
 * constructor makes client and host keys with ssh-keygen and writes authorized_keys. When run as
 * root it also creates a throwaway user with a password. It then writes sshd_config and calls
 * start(). Each failure stores a reason in error_ and returns early, leaving the later members at
 * their defaults. start() forks sshd and polls the port until it accepts; stop() kills and reaps
 * it, and both keep pid_ in step. The destructor stops the server before deleting any user it
 * made.
 */
#include "ssh/sshd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace remote::ssh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a command through the shell; its exit status, output discarded unless asked for.
int shell(const std::string& command, std::string* output = nullptr) {
    // Appending 2>&1 sends the command's errors into the pipe too, so the text copied into error_
    // after a failed ssh-keygen or useradd carries the command's own diagnostics.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    std::size_t got;
    std::string text;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    const int status = ::pclose(pipe);
    if (output) *output = text;
    // Returns -1 both when popen fails and when the command did not exit normally, for example
    // when a signal killed it; output is filled even on a non-zero exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// useradd and chpasswd refuse while another process holds the password file's lock
// (tests run in parallel): try again for a while.
bool shell_with_retry(const std::string& command, std::string* output) {
    // 100 attempts 50 ms apart give a lock holder about five seconds plus the commands' own run
    // time; output keeps only the last attempt's text.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (shell(command, output) == 0) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Binding with port 0 lets the kernel pick a free loopback port, which getsockname reads back; the
// socket is closed before returning, and 0 comes back if socket, bind or getsockname fails.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// True as soon as something listens on the port; the probe connection is closed at once, and a
// failed socket() simply yields false.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Removes throwaway users left by test processes that were killed before they could clean
// up: their names carry the process id, and their homes lie in a test directory.
void remove_stale_users() {
    std::ifstream passwd("/etc/passwd");
    std::string line;
    while (std::getline(passwd, line)) {
        const auto colon = line.find(':');
        const std::string name = line.substr(0, colon);
        // Keeps only names of "rt" followed by at least one character, all digits, whose line
        // holds a home under /tmp/remote-test-; the length check keeps stol from seeing an empty
        // string. Example: rt4242 with home /tmp/remote-test-ab12/home gives owner 4242.
        if (name.size() < 3 || name.rfind("rt", 0) != 0 ||
            name.find_first_not_of("0123456789", 2) != std::string::npos ||
            line.find(":/tmp/remote-test-") == std::string::npos) {
            continue;
        }
        const pid_t owner = static_cast<pid_t>(std::stol(name.substr(2)));
        // kill with signal 0 only probes: ESRCH means no such process, so the user is deleted,
        // while EPERM from a live process of another user keeps it.
        if (::kill(owner, 0) != 0 && errno == ESRCH) shell("userdel -f " + name);
    }
}

}  // namespace

SshdServer::SshdServer(const std::string& extra_config, bool pam) : dir_(temp_.path()) {
    if (::access("/usr/sbin/sshd", X_OK) != 0) {
        error_ = "no /usr/sbin/sshd";
        return;
    }
    // The login user must reach the authorized keys and its home below this directory.
    ::chmod(dir_.c_str(), 0755);
    // mkdtemp made dir_ 0700 before the chmod above; the state directory inside it stays 0700 as
    // the private place known_hosts() points into.
    remote::test::make_dir(dir_ / "state", 0700);
    const std::string keygen = "ssh-keygen -q -C remote-test ";
    std::string out;
    // out is overwritten by each call and the || chain stops at the first failure, so error_
    // quotes the output of the command that failed; the passphrase sits in single quotes for the
    // shell.
    if (shell(keygen + "-t ed25519 -N '' -f " + key_plain().string(), &out) != 0 ||
        shell(keygen + "-t ed25519 -N '" + std::string(key_passphrase) + "' -f " + key_protected().string(), &out) !=
            0 ||
        shell(keygen + "-t rsa -b 2048 -N '' -f " + key_rsa().string(), &out) != 0 ||
        shell(keygen + "-t ed25519 -N '' -f " + (dir_ / "host_key").string(), &out) != 0) {
        error_ = "ssh-keygen failed: " + out;
        return;
    }
    {
        // The inner scope closes the stream, flushing the file before it is made world-readable
        // below.
        std::ofstream keys(dir_ / "authorized_keys");
        // The three public keys are appended as read, one file after another, in the order plain,
        // protected, RSA.
        for (const auto& key : {key_plain(), key_protected(), key_rsa()}) {
            keys << remote::test::read_file(fs::path(key.string() + ".pub"));
        }
    }
    ::chmod((dir_ / "authorized_keys").c_str(), 0644);

    if (::geteuid() == 0) {
        // Stale users are cleared first; the rt<pid> name below is what remove_stale_users parses
        // back, and the pid keeps it unique among concurrent test processes.
        remove_stale_users();
        // A short name that no other test process picks at the same time.
        user_ = "rt" + std::to_string(::getpid());
        password_ = "pw-" + std::to_string(::getpid()) + "-platform::Secret";
        const fs::path home = dir_ / "home";
        if (!shell_with_retry("useradd -M -s /bin/sh -d " + home.string() + " " + user_, &out)) {
            error_ = "useradd failed: " + out;
            return;
        }
        // Set right after useradd, so the destructor deletes the user even when a later step
        // fails.
        created_user_ = true;
        if (!shell_with_retry("echo '" + user_ + ":" + password_ + "' | chpasswd", &out)) {
            error_ = "chpasswd failed: " + out;
            return;
        }
        // useradd -M creates no home, so it is made here and then handed to the new user's uid and
        // gid.
        fs::create_directory(home);
        const passwd* entry = ::getpwnam(user_.c_str());
        if (entry == nullptr || ::chown(home.c_str(), entry->pw_uid, entry->pw_gid) != 0) {
            error_ = "cannot give the test user its home";
            return;
        }
        // sshd's privilege separation directory, as the package's service would make it.
        fs::create_directories("/run/sshd");
        ::chmod("/run/sshd", 0755);
    } else {
        // Without root no user is made and password_ stays empty, so has_password_user() is false;
        // if the lookup fails, user_ is empty and AllowUsers names nobody.
        const passwd* entry = ::getpwuid(::geteuid());
        user_ = entry ? entry->pw_name : "";
    }

    // Chosen before the config is written because the config holds it; swap_host_key() restarts on
    // this same value.
    port_ = free_port();
    std::ofstream config(dir_ / "sshd_config");
    // UsePAM and keyboard-interactive follow the pam flag; extra_config goes last, after every
    // fixed line.
    config << "Port " << port_ << "\n"
           << "ListenAddress 127.0.0.1\n"
           << "HostKey " << (dir_ / "host_key").string() << "\n"
           << "PidFile none\n"
           << "UsePAM " << (pam ? "yes" : "no") << "\n"
           << "StrictModes no\n"
           << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
           << "PasswordAuthentication yes\n"
           << "KbdInteractiveAuthentication " << (pam ? "yes" : "no") << "\n"
           << "PubkeyAuthentication yes\n"
           << "PermitRootLogin no\n"
           << "AllowUsers " << user_ << "\n"
           << "PrintMotd no\n"
           << "PrintLastLog no\n"
           << "LogLevel DEBUG3\n"
           << extra_config;
    // Closed before start() so sshd reads the complete file.
    config.close();
    if (!start()) error_ = "sshd did not start: " + log();
}

SshdServer::~SshdServer() {
    stop();
    // stop() has already run, so sshd is gone before userdel removes the user.
    if (created_user_) shell_with_retry("userdel -f " + user_, nullptr);
}

bool SshdServer::start() {
    const std::string log_path = (dir_ / "sshd.log").string();
    const std::string config_path = (dir_ / "sshd_config").string();
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test process that is killed takes its server with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Standard streams go to /dev/null and sshd writes its log to the -E file; -D keeps it in
        // the foreground, so pid_ is the server itself and is the process stop() signals and
        // reaps.
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", config_path.c_str(), "-E", log_path.c_str(),
                static_cast<char*>(nullptr));
        // When exec fails, _Exit skips atexit handlers and stream flushing in this forked copy of
        // the test process; the parent then sees the child exit in its waitpid poll.
        std::_Exit(127);
    }
    // 250 polls 20 ms apart wait about five seconds for the port to accept.
    for (int i = 0; i < 250; ++i) {
        if (accepts(port_)) return true;
        // The child has already exited, for instance because sshd rejected its config: waitpid
        // reaps it, and pid_ = -1 keeps stop() from signalling a pid that is gone.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    // On timeout pid_ stays set, so stop() from the destructor or swap_host_key still kills and
    // reaps the process.
    return false;
}

void SshdServer::stop() {
    // pid_ is -1 when the server never started, exited early or was already stopped, and also
    // after a failed fork.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Example: ssh-keygen -l prints "256 SHA256:abc remote-test (ED25519)", so bits gets "256" and
// fingerprint "SHA256:abc"; the algorithm is the first word of host_key.pub, such as ssh-ed25519.
// If the command or the file fails, the fields come back empty.
HostKeyIdentity SshdServer::host_key() const {
    std::string out;
    shell("ssh-keygen -l -E sha256 -f " + (dir_ / "host_key.pub").string(), &out);
    // "256 SHA256:... remote-test (ED25519)"
    std::istringstream words(out);
    std::string bits, fingerprint;
    words >> bits >> fingerprint;
    std::istringstream pub(remote::test::read_file(dir_ / "host_key.pub"));
    std::string algorithm;
    pub >> algorithm;
    return {algorithm, fingerprint};
}

bool SshdServer::swap_host_key() {
    // Stopped before the key files are replaced; the config on disk still names host_key, so
    // start() serves the new key on the same port. If ssh-keygen fails, the server stays stopped.
    stop();
    fs::remove(dir_ / "host_key");
    fs::remove(dir_ / "host_key.pub");
    if (shell("ssh-keygen -q -t ed25519 -N '' -C remote-test -f " + (dir_ / "host_key").string()) != 0) return false;
    return start();
}

std::string SshdServer::log() const {
    return remote::test::read_file(dir_ / "sshd.log");
}

}  // namespace remote::ssh::test
