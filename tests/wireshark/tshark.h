// SPDX-License-Identifier: MIT
// tshark and dumpcap for the dissector tests: live captures on an interface
// of the test's private network namespace, and dissections of capture files
// with the project's Lua dissector.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/proc.h"

namespace jorvanel_test {

// Full path of a program found on PATH; empty when there is none.
std::string find_program(const std::string& name);

// The text to skip a test with when tshark or dumpcap is missing; empty
// when both are there.
std::string missing_capture_tools();

// One frame of tshark's field output: field name -> value, several
// occurrences joined by commas.
using Row = std::map<std::string, std::string>;

struct Dissection {
    std::vector<Row> rows; // one per frame, in frame order
    std::string err;       // standard error, without tshark's note on running as root
    int status = -1;
};

// Dissects a capture file with the dissector and prints the fields
// (frame.number is always the first); extra arguments go before -r.
Dissection dissect(const std::string& pcap, const std::vector<std::string>& fields,
                   const std::vector<std::string>& extra = {});

// The whole verbose dissection (-V) and standard error.
Dissection dissect_verbose(const std::string& pcap, std::string& text,
                           const std::vector<std::string>& extra = {});

// Splits a field value into its occurrences.
std::vector<std::string> occurrences(const std::string& value);

// A live capture of IPv4 traffic on one interface of the namespace. The
// capture is known to run once a marker datagram sent after its start has
// shown up in it; stop() likewise waits for a closing marker, so nothing
// sent before stop() is missing from the file.
class Capture {
  public:
    // iface: "va" (markers broadcast to 198.51.100.255) or "lo" (markers
    // to 127.0.0.1).
    explicit Capture(const std::string& iface);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    bool running() const { return running_; }
    const std::string& problem() const { return problem_; }
    // Ends the capture and writes it to path; false (with problem()) when
    // the closing marker never arrived.
    bool stop(const std::string& path);

  private:
    void send_marker(const std::string& text) const;

    std::string iface_;
    std::unique_ptr<Proc> dumpcap_;
    bool running_ = false;
    std::string problem_;
};

} // namespace jorvanel_test
