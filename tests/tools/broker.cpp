// SPDX-License-Identifier: MIT
#include "broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tools/net.h"

namespace jorvanel_test {
namespace {

// Bound for each wait on the broker: its start, its end after SIGTERM, and a whole mosquitto_pub
// run.
constexpr int START_MS = 10000;

uint16_t free_tcp_port() {
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free TCP port");
    return ntohs(a.sin_port);
}

} // namespace

// Tries each PATH entry in order, then /usr/sbin and /usr/local/sbin, and returns the first
// executable hit. For PATH "/a::/b" the entries are "/a", "" (skipped), "/b", "/usr/sbin" and
// "/usr/local/sbin". With PATH unset the string starts with ':', and that empty first entry is
// skipped the same way.
std::string find_tool(const std::string& name) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/usr/local/sbin";
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find(':', start);
        const std::string dir = path.substr(start, end - start);
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

Broker::Broker() {
    // mkdtemp overwrites the trailing XXXXXX inside this array, so it must be a writable array
    // rather than a pointer to a literal.
    char tmpl[] = "/tmp/jorvanel_broker_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    port_ = free_tcp_port();
    // Run as root, mosquitto would switch to its own user, which may not
    // write the session file here: it stays the user that runs the test.
    const passwd* pw = getpwuid(getuid());
    // The config listens only on loopback at the chosen port and keeps its persistence files in
    // dir_, which the destructor removes.
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous true\n"
         << "persistence true\n"
         << "persistence_location " << dir_ << "/\n"
         << "max_queued_messages 0\n"
         << "log_dest stderr\n";
    if (pw != nullptr)
        conf << "user " << pw->pw_name << "\n";
}

// The broker is killed first (Proc's destructor sends SIGKILL if it still runs), so nothing writes
// into dir_ while it is removed. The error_code overload keeps remove_all from throwing out of a
// destructor.
Broker::~Broker() {
    proc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool Broker::start() {
    // Assigning a new Proc destroys any earlier one, which kills a broker that was still running.
    proc_ = std::make_unique<Proc>(
        std::vector<std::string>{find_tool("mosquitto"), "-c", dir_ + "/mosquitto.conf"});
    // Ready means mosquitto wrote "running" to stderr and a TCP connect to the port succeeded; the
    // connected Fd closes at once. Each of the two waits may take up to START_MS.
    return proc_->wait_err("running", START_MS) && static_cast<bool>(tcp_connect(port_, START_MS));
}

bool Broker::stop() {
    // Nothing started, or already stopped, counts as stopped.
    if (!proc_)
        return true;
    proc_->signal(SIGTERM);
    const bool ended = proc_->wait_exit(START_MS).has_value();
    // Reset even on a timeout: the Proc destructor then kills and reaps the broker, and false
    // reports that SIGTERM alone did not end it.
    proc_.reset();
    return ended;
}

std::string Broker::url(const std::string& prefix) const {
    std::string u = "mqtt://127.0.0.1:" + std::to_string(port_);
    if (!prefix.empty())
        u += "/" + prefix;
    return u;
}

std::unique_ptr<Proc> Broker::subscribe(const std::string& topic,
                                        std::vector<std::string> extra) const {
    // -v makes mosquitto_sub print the topic before each payload. The caller owns the returned
    // Proc and reads its output.
    std::vector<std::string> argv{find_tool("mosquitto_sub"), "-h", "127.0.0.1", "-p",
                                  std::to_string(port_),      "-v", "-t",        topic};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Proc>(argv);
}

bool Broker::publish(const std::string& topic, const std::string& payload) const {
    const RunResult r = run({find_tool("mosquitto_pub"), "-h", "127.0.0.1", "-p",
                             std::to_string(port_), "-q", "1", "-t", topic, "-m", payload},
                            START_MS);
    // A timeout leaves status empty, which does not equal 0, so it also gives false.
    return r.status == 0;
}

} // namespace jorvanel_test
