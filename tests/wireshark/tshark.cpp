// SPDX-License-Identifier: MIT
#include "tshark.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "wireshark/pcap.h"

namespace jorvanel_test {

namespace {

constexpr int START_WAIT_MS = 20000;
constexpr int MARKER_WAIT_MS = 20000;
constexpr int TSHARK_WAIT_MS = 60000;
constexpr uint16_t MARKER_PORT = 9; // discard
constexpr const char* ROOT_NOTE =
    "Running as user \"root\" and group \"root\". This could be dangerous.\n";

// Erases every copy of the note, searching again from the start after each erase, so the err field
// holds only what else was written to standard error.
std::string without_root_note(std::string err) {
    for (auto at = err.find(ROOT_NOTE); at != std::string::npos; at = err.find(ROOT_NOTE))
        err.erase(at, std::char_traits<char>::length(ROOT_NOTE));
    return err;
}

// Keeps empty parts: "a\t\tb" gives "a", "", "b", a trailing separator gives a trailing empty
// part, and an empty string gives one empty part, so the result is never empty.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const auto at = s.find(sep, from);
        parts.push_back(s.substr(from, at - from));
        if (at == std::string::npos)
            return parts;
        from = at + 1;
    }
}

// -n turns off name resolution and -X lua_script loads the project's dissector; the caller's extra
// arguments follow, so they come before the -r that dissect adds.
std::vector<std::string> base_args(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{find_program("tshark"), "-n", "-X",
                                  std::string("lua_script:") + JORVANEL_DISSECTOR_SCRIPT};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// Column fields are _ws.col.Info and the like before tshark 4.2 and
// _ws.col.info since; the tests ask for the lower-case names.
bool capitalised_columns() {
    // Runs tshark -v once per process. If the banner is missing, major stays 0 and the names count
    // as capitalised. For example, 4.0.x gives true and 4.2.x gives false.
    static const bool capitalised = [] {
        const RunResult r = run({find_program("tshark"), "-v"}, TSHARK_WAIT_MS);
        int major = 0, minor = 0;
        const auto at = r.out.find("TShark (Wireshark) ");
        if (at != std::string::npos)
            std::sscanf(r.out.c_str() + at, "TShark (Wireshark) %d.%d", &major, &minor);
        return major < 4 || (major == 4 && minor < 2);
    }();
    return capitalised;
}

std::string tshark_field(const std::string& field) {
    const std::string prefix = "_ws.col.";
    // rfind(prefix, 0) is a prefix test, so only _ws.col. fields change. For example, _ws.col.info
    // becomes _ws.col.Info on tshark before 4.2.
    if (field.rfind(prefix, 0) != 0 || !capitalised_columns())
        return field;
    std::string name = field.substr(prefix.size());
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return prefix + name;
}

} // namespace

// Scans the PATH entries in order and returns the first executable match. Empty entries are
// skipped, and an unset PATH falls back to /usr/bin:/bin.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string full = dir + "/" + name;
        if (!dir.empty() && access(full.c_str(), X_OK) == 0)
            return full;
    }
    return "";
}

std::string missing_capture_tools() {
    for (const char* tool : {"tshark", "dumpcap"})
        if (find_program(tool).empty())
            return std::string(tool) +
                   " is not installed: the dissector tests need Debian's tshark package "
                   "(scripts/install-deps.sh installs it)";
    return "";
}

Dissection dissect(const std::string& pcap, const std::vector<std::string>& fields,
                   const std::vector<std::string>& extra) {
    std::vector<std::string> argv = base_args(extra);
    // occurrence=a prints every occurrence and aggregator=, joins them with commas. Because
    // frame.number is the first field, field k of the caller lands in column k+1.
    for (const char* a : {"-r", pcap.c_str(), "-T", "fields", "-E", "occurrence=a", "-E",
                          "aggregator=,", "-E", "separator=/t", "-e", "frame.number"})
        argv.emplace_back(a);
    for (const std::string& f : fields) {
        argv.emplace_back("-e");
        argv.push_back(tshark_field(f));
    }
    const RunResult r = run(argv, TSHARK_WAIT_MS);
    Dissection d;
    // -1 stands for a run that reported no exit status.
    d.status = r.status.value_or(-1);
    d.err = without_root_note(r.err);
    std::stringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::vector<std::string> values = split(line, '\t');
        Row row;
        // values[0] always exists because split never returns an empty vector. Missing trailing
        // columns become "". Rows are keyed by the caller's names, not the translated column
        // names.
        row["frame.number"] = values[0];
        for (std::size_t k = 0; k < fields.size(); ++k)
            row[fields[k]] = k + 1 < values.size() ? values[k + 1] : "";
        d.rows.push_back(std::move(row));
    }
    return d;
}

Dissection dissect_verbose(const std::string& pcap, std::string& text,
                           const std::vector<std::string>& extra) {
    std::vector<std::string> argv = base_args(extra);
    // Only err and status are filled; rows stay empty and the verbose text goes to text.
    argv.insert(argv.end(), {"-r", pcap, "-V"});
    const RunResult r = run(argv, TSHARK_WAIT_MS);
    Dissection d;
    d.status = r.status.value_or(-1);
    d.err = without_root_note(r.err);
    text = r.out;
    return d;
}

std::vector<std::string> occurrences(const std::string& value) {
    // Without this check, split would turn an empty value into one empty occurrence.
    if (value.empty())
        return {};
    return split(value, ',');
}

// -P writes pcap rather than pcapng, -f ip keeps only IPv4, and -w - sends the stream to standard
// output, where wait_out can search it.
Capture::Capture(const std::string& iface) : iface_(iface) {
    // -w -: the pcap stream arrives through a pipe, which dumpcap flushes
    // after every packet, so a marker can be waited for.
    dumpcap_ = std::make_unique<Proc>(std::vector<std::string>{find_program("dumpcap"), "-q", "-P",
                                                               "-i", iface, "-f", "ip", "-w", "-"});
    if (!dumpcap_->wait_err("Capturing on", START_WAIT_MS)) {
        problem_ = "dumpcap did not start: " + dumpcap_->err();
        return;
    }
    // The interface is open; the capture runs once a marker shows up.
    for (int attempt = 0; attempt < 100 && !running_; ++attempt) {
        send_marker("jorvanel-capture-start");
        running_ = dumpcap_->wait_out("jorvanel-capture-start", 200);
    }
    if (!running_)
        problem_ = "dumpcap captured nothing: " + dumpcap_->err();
}

// Does nothing if dumpcap has already exited, for example after stop().
Capture::~Capture() {
    if (dumpcap_ && dumpcap_->running()) {
        dumpcap_->signal(SIGTERM);
        dumpcap_->wait_exit(START_WAIT_MS);
    }
}

void Capture::send_marker(const std::string& text) const {
    // If no socket can be made, no marker goes out: the constructor's next try resends it, and
    // stop() waits out MARKER_WAIT_MS.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return;
    const int on = 1;
    // Sending to the broadcast address used on va needs SO_BROADCAST.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(MARKER_PORT);
    inet_aton(iface_ == "lo" ? "127.0.0.1" : "198.51.100.255", &a.sin_addr);
    (void)!sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
}

bool Capture::stop(const std::string& path) {
    if (!running_)
        return false;
    send_marker("jorvanel-capture-end");
    const bool complete = dumpcap_->wait_out("jorvanel-capture-end", MARKER_WAIT_MS);
    // First SIGTERM, then SIGKILL if dumpcap has not exited within START_WAIT_MS.
    dumpcap_->signal(SIGTERM);
    if (!dumpcap_->wait_exit(START_WAIT_MS)) {
        dumpcap_->signal(SIGKILL);
        dumpcap_->wait_exit(START_WAIT_MS);
    }
    // A second stop() now returns false without touching dumpcap.
    running_ = false;
    // Everything up to the closing marker is in; a dumpcap that had to be
    // killed may have left a record cut off after it, which tshark would
    // complain about, so only whole records are kept.
    const std::string& stream = dumpcap_->out();
    // The file is written even when the closing marker is missing, so what was captured can still
    // be looked at.
    std::ofstream(path, std::ios::binary) << stream.substr(0, whole_records_length(stream));
    if (!complete)
        problem_ = "the capture's closing marker never arrived: " + dumpcap_->err();
    return complete;
}

} // namespace jorvanel_test
